// A forked child shares its parent's open files, the holder's mark among
// them. A child that ends while its parent holds the lock must not free it,
// and one that lives on after its parent died holding it must not keep it.
// The parent is a program of its own (tests/posix/fork_helper.c).
#include <chrono>
#include <future>
#include <string>

#include "tests/support/device_fixture.h"
#include "tests/support/intervals.h"
#include "tests/support/lock_holds.h"
#include "tests/support/process.h"

namespace dcaxis::test {
namespace {

std::string fork_helper() { return DCAXIS_FORK_HELPER; }

TEST(forked_child, that_ends_while_its_parent_holds_the_lock_leaves_it_held) {
    controller_session held_sim, other_sim, new_sim;
    held_sim.fault("split 1 700");  // four bytes 700 ms apart: the lock is held for about 2.1 s
    child_process parent(fork_helper(), {"exit-child", held_sim.path(), other_sim.path()});
    ASSERT_EQ(parent.read_line(), "opened");
    held_sim.await_frames(1);

    // The child ends by exit(), which unloads the library, whose check of the
    // lock once forced it open after a second.
    parent.write_line("fork");
    EXPECT_EQ(parent.read_line(), "child 0") << "the child ended by itself";

    // A second thread of the parent and a new program both come after the holder.
    child_process newcomer(helper_program(), {"hammer", new_sim.path(), "1"});
    EXPECT_EQ(newcomer.read_line(), "ok 1");
    EXPECT_EQ(parent.read_line(), "holder 0");
    EXPECT_EQ(parent.read_line(), "second 0");

    for (auto* sim : {&other_sim, &new_sim}) EXPECT_EQ(busy_intervals(*sim).size(), 1u);
    expect_after_the_hold(held_sim, {&other_sim, &new_sim});
    for (child_process* program : {&parent, &newcomer}) {
        const std::string lines = program->error_output();
        expect_none_of(lines, {"Force unlocking semaphore!", "can't post"});
    }
}

TEST(forked_child, that_outlives_its_parent_dying_in_a_hold_does_not_keep_the_lock) {
    controller_session held_sim, waiter_sim;
    held_sim.fault("silence");
    const int32_t waiter = open_raw_device(waiter_sim.path().c_str());
    ASSERT_NE(waiter, DCAXIS_NO_DEVICE);

    // The parent program: one thread inside a call that never gets its
    // reply, and then a child forked beside it that lives on.
    child_process parent(fork_helper(), {"outlive", held_sim.path()});
    ASSERT_EQ(parent.read_line(), "opened");
    held_sim.await_frames(1);  // the parent program holds the lock
    parent.write_line("fork");
    ASSERT_EQ(parent.read_line(), "forked");
    parent.kill();
    parent.wait();

    stderr_capture log;
    auto call = std::async(std::launch::async, [&] { return command_stop(waiter); });
    const bool through = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(through) << "the child kept its dead parent's lock";
    parent.close_input();  // the child ends, and with it anything it kept
    EXPECT_EQ(call.get(), DCAXIS_OK);
    EXPECT_EQ(count_of(log.text(), "Force unlocking semaphore!"), 1) << log.text();
    close_device(waiter);
}

// The port's exclusive lock belongs to the open file, which the child's copy
// of the descriptor keeps open: closing gives it back all the same.
TEST(forked_child, that_lives_on_does_not_keep_a_closed_port_busy) {
    controller_session sim;
    child_process parent(fork_helper(), {"reopen", sim.path()});
    EXPECT_EQ(parent.read_line(), "reopened 1");
    parent.close_input();  // the child ends
    EXPECT_EQ(parent.wait(), 0);
    const std::string lines = parent.error_output();
    EXPECT_EQ(lines.find("can't open device"), std::string::npos) << lines;
}

}  // namespace
}  // namespace dcaxis::test
