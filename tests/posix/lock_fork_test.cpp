// A forked child shares its parent's open files, the holder's mark among
// them. A child that ends while its parent holds the lock must not free it,
// and one that lives on after its parent died holding it must not keep it.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "tests/support/device_fixture.h"
#include "tests/support/intervals.h"
#include "tests/support/process.h"

namespace dcaxis::test {
namespace {

int count_of(const std::string& text, const std::string& line) {
    int count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
}

TEST(forked_child, that_ends_while_its_parent_holds_the_lock_leaves_it_held) {
    controller_session held_sim, other_sim, new_sim;
    const int32_t held = open_raw_device(held_sim.path().c_str());
    const int32_t other = open_raw_device(other_sim.path().c_str());
    ASSERT_NE(held, DCAXIS_NO_DEVICE);
    ASSERT_NE(other, DCAXIS_NO_DEVICE);
    held_sim.fault("split 1 700");  // four bytes 700 ms apart: the lock is held for about 2.1 s
    stderr_capture log;
    std::thread holder([&] { EXPECT_EQ(command_stop(held), DCAXIS_OK); });
    held_sim.await_frames(1);

    const pid_t child = ::fork();
    // exit, not _exit: the child unloads the library, whose check of the lock
    // once forced it open after a second.
    if (child == 0) std::exit(0);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "the child ended by itself";

    // A second thread and a new program both come after the holder.
    std::thread second([&] { EXPECT_EQ(command_stop(other), DCAXIS_OK); });
    child_process newcomer(helper_program(), {"hammer", new_sim.path(), "1"});
    EXPECT_EQ(newcomer.read_line(), "ok 1");
    second.join();
    holder.join();

    const auto hold = busy_intervals(held_sim);
    ASSERT_EQ(hold.size(), 1u);
    for (auto* sim : {&other_sim, &new_sim}) {
        const auto after = busy_intervals(*sim);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_GE(after[0].first, hold[0].second);
    }
    const std::string lines = log.text();
    EXPECT_EQ(count_of(lines, "Force unlocking semaphore!"), 0) << lines;
    EXPECT_EQ(count_of(lines, "can't post"), 0) << lines;
    close_device(held);
    close_device(other);
}

TEST(forked_child, that_outlives_its_parent_dying_in_a_hold_does_not_keep_the_lock) {
    controller_session held_sim, waiter_sim;
    held_sim.fault("silence");
    const int32_t waiter = open_raw_device(waiter_sim.path().c_str());
    ASSERT_NE(waiter, DCAXIS_NO_DEVICE);
    int go[2], forked[2], stay[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(forked), 0);
    ASSERT_EQ(::pipe(stay), 0);

    const pid_t parent = ::fork();
    if (parent == 0) {
        // The parent program: one thread inside a call that never gets its
        // reply, and then a child forked beside it that lives on.
        const int32_t device = open_raw_device(held_sim.path().c_str());
        std::thread([device] { command_stop(device); }).detach();
        char byte;
        if (::read(go[0], &byte, 1) != 1) ::_exit(2);
        if (::fork() == 0) {
            ::close(stay[1]);
            while (::read(stay[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        (void)!::write(forked[1], "f", 1);
        for (;;) ::pause();
    }
    ::close(stay[0]);
    held_sim.await_frames(1);  // the parent program holds the lock
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    char byte;
    ASSERT_EQ(::read(forked[0], &byte, 1), 1);
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);

    stderr_capture log;
    auto call = std::async(std::launch::async, [&] { return command_stop(waiter); });
    const bool through = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(through) << "the child kept its dead parent's lock";
    ::close(stay[1]);  // the child ends, and with it anything it kept
    EXPECT_EQ(call.get(), DCAXIS_OK);
    ::wait(nullptr);
    EXPECT_EQ(count_of(log.text(), "Force unlocking semaphore!"), 1) << log.text();
    for (int fd : {go[0], go[1], forked[0], forked[1]}) ::close(fd);
    close_device(waiter);
}

}  // namespace
}  // namespace dcaxis::test
