// The system-wide lock: calls of many threads and of two processes never
// overlap, a lock left taken by a dead process is broken open after about a
// second, and every step logs exactly its line.
#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "tests/support/device_fixture.h"
#include "tests/support/intervals.h"
#include "tests/support/lock_holds.h"
#include "tests/support/process.h"

namespace dcaxis::test {
namespace {

using clock = std::chrono::steady_clock;

// "semaphore 140234 inited" and the like: the handle value is the host's.
std::string without_handle_values(const std::string& line) {
    static const std::regex handle("semaphore -?[0-9]+");
    return std::regex_replace(line, handle, "semaphore H");
}

std::vector<std::string> normalised(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(without_handle_values(line));
    return out;
}

// Another program with the library loaded, for as long as the object lives.
// Windows destroys a named semaphore with its last handle, so a reset_locks in
// a process alone with the lock would start from a fresh, free one; the cases
// that break open a lock left taken keep a second user of it, as a real
// session with two programs has.
class second_user {
public:
    second_user() : process_(helper_program(), {"stay"}) { EXPECT_EQ(process_.read_line(), "loaded"); }

private:
    child_process process_;
};

TEST(library_lock, loading_and_unloading_log_their_lines_and_nothing_between) {
    child_process idle(helper_program(), {"idle"});
    EXPECT_EQ(idle.wait(), 0);
    const std::string log = idle.error_output();
    const std::regex expected(
        "semaphore (-?[0-9]+) inited\\r?\\ninit done\\r?\\nsemaphore \\1 closed\\r?\\n");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST(library_lock, reset_locks_returns_zero_and_logs_the_set_up_again) {
    stderr_capture log;
    EXPECT_EQ(reset_locks(), 0);
    EXPECT_EQ(normalised(log.lines()),
              (std::vector<std::string>{"locks reset", "semaphore H inited", "init done"}));
}

TEST(library_lock, threads_that_start_and_end_leave_the_lock_and_the_log_alone) {
    stderr_capture log;
    std::thread([] {}).join();  // a DLL sees the thread attach and detach
    EXPECT_EQ(command_stop(-1), DCAXIS_FAILED) << "the lock is free: the call ran";
    EXPECT_EQ(log.text(), "");
}

TEST(library_lock, threads_of_one_process_never_interleave_frames) {
    controller_session sim;
    const int32_t device = open_raw_device(sim.path().c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    constexpr int threads = 8, per_thread = 40;
    std::vector<std::thread> workers;
    std::vector<int> good(threads, 0);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                if (command_move(device, t * 1000 + i) == DCAXIS_OK) ++good[t];
        });
    for (auto& worker : workers) worker.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(good[t], per_thread) << "thread " << t;
    const auto frames = sim.frames();
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(threads * per_thread));
    for (const auto& frame : frames) {
        ASSERT_EQ(frame.size(), 10u) << hex(frame);
        EXPECT_EQ(hex(bytes(frame.begin(), frame.begin() + 4)), "6D 6F 76 65");
    }
    EXPECT_FALSE(overlapping(busy_intervals(sim)));
    close_device(device);
}

TEST(library_lock, two_processes_never_overlap_their_exchanges) {
    controller_session mine, theirs;
    const int32_t device = open_raw_device(mine.path().c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    constexpr int count = 150;
    child_process other(helper_program(), {"hammer", theirs.path(), std::to_string(count)});
    int good = 0;
    for (int i = 0; i < count; ++i)
        if (command_move(device, i) == DCAXIS_OK) ++good;
    EXPECT_EQ(other.read_line(), "ok " + std::to_string(count));
    EXPECT_EQ(other.wait(), 0);
    EXPECT_EQ(good, count);
    auto intervals = busy_intervals(mine);
    const auto other_intervals = busy_intervals(theirs);
    EXPECT_EQ(other_intervals.size(), static_cast<std::size_t>(count));
    intervals.insert(intervals.end(), other_intervals.begin(), other_intervals.end());
    EXPECT_FALSE(overlapping(intervals));
    close_device(device);
}

TEST(library_lock, a_holder_that_died_is_forced_open_after_about_a_second) {
    second_user keeps_the_lock_alive;
    controller_session sim;
    sim.fault("silence");
    child_process holder(helper_program(), {"hold", sim.path()});
    ASSERT_EQ(holder.read_line(), "opened");
    sim.await_frames(1);  // the holder is inside its exchange, lock taken
    holder.kill();
    holder.wait();

    stderr_capture log;
    const auto start = clock::now();
    EXPECT_EQ(reset_locks(), 0);
    const double waited = std::chrono::duration<double>(clock::now() - start).count();
    EXPECT_EQ(normalised(log.lines()),
              (std::vector<std::string>{"locks reset", "semaphore H inited", "check_lock: already locked",
                                        "Force unlocking semaphore!", "init done"}));
    EXPECT_GT(waited, 0.9);
    EXPECT_LT(waited, 2.5);

    controller_session next;
    const int32_t device = open_raw_device(next.path().c_str());
    EXPECT_NE(device, DCAXIS_NO_DEVICE) << "the lock is free again";
    EXPECT_EQ(command_stop(device), DCAXIS_OK);
    close_device(device);
}

// All a program that was left alone logs: its own set-up and closing.
bool only_set_up_lines(const std::string& log) {
    static const std::regex expected("semaphore (-?[0-9]+) inited\\r?\\ninit done\\r?\\nsemaphore \\1 closed\\r?\\n");
    return std::regex_match(log, expected);
}

TEST(library_lock, a_lock_that_comes_free_during_the_check_is_not_forced) {
    slow_holder holder("split 2 750");  // the exchange, and so the lock, lasts about 750 ms
    stderr_capture log;
    EXPECT_EQ(reset_locks(), 0);
    EXPECT_EQ(holder.finish(), "done 0");
    EXPECT_EQ(normalised(log.lines()), (std::vector<std::string>{"locks reset", "semaphore H inited",
                                                                 "check_lock: already locked", "init done"}));
    EXPECT_EQ(holder.wait(), 0);
    const std::string holder_log = holder.error_output();
    EXPECT_TRUE(only_set_up_lines(holder_log)) << holder_log;
}

TEST(library_lock, a_live_holder_is_never_forced_open) {
    slow_holder holder("split 1 700");  // four bytes 700 ms apart: the lock is held for about 2.1 s
    stderr_capture log;
    EXPECT_EQ(reset_locks(), 0);
    EXPECT_EQ(normalised(log.lines()), (std::vector<std::string>{"locks reset", "semaphore H inited",
                                                                 "check_lock: already locked", "init done"}));
    // A call started during the hold goes through only after it.
    controller_session next;
    const int32_t device = open_raw_device(next.path().c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    EXPECT_EQ(command_stop(device), DCAXIS_OK);
    close_device(device);
    EXPECT_EQ(holder.finish(), "done 0");
    EXPECT_EQ(holder.wait(), 0);
    const std::string holder_log = holder.error_output();
    EXPECT_TRUE(only_set_up_lines(holder_log)) << "the holder's own release succeeds: " << holder_log;
    auto intervals = busy_intervals(holder.sim());
    const auto after = busy_intervals(next);
    ASSERT_EQ(intervals.size(), 1u);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_GE(after[0].first, intervals[0].second);
}

TEST(library_lock, reset_locks_waits_for_the_calls_of_its_own_process) {
    controller_session sim;
    const int32_t device = open_raw_device(sim.path().c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    sim.fault("split 2 750");
    std::thread holder([&] { EXPECT_EQ(command_stop(device), DCAXIS_OK); });
    sim.await_frames(1);
    stderr_capture log;
    EXPECT_EQ(reset_locks(), 0);
    holder.join();
    // No "check_lock: already locked": the check ran once the call had given
    // the lock back, and the call's release on the old handle succeeded.
    EXPECT_EQ(normalised(log.lines()),
              (std::vector<std::string>{"locks reset", "semaphore H inited", "init done"}));
    close_device(device);
}

// reset_locks while other threads call: no call uses a closed handle, none is
// lost, none overlaps another.
TEST(library_lock, reset_locks_is_safe_beside_calls_of_other_threads) {
    controller_session sim;
    const int32_t device = open_raw_device(sim.path().c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    constexpr int threads = 4, per_thread = 60, resets = 20;
    std::vector<int> good(threads, 0);
    std::vector<std::thread> workers;
    {
        stderr_capture quiet;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i)
                    if (command_move(device, i) == DCAXIS_OK) ++good[t];
            });
        for (int r = 0; r < resets; ++r) EXPECT_EQ(reset_locks(), 0);
        for (auto& worker : workers) worker.join();
    }
    for (int t = 0; t < threads; ++t) EXPECT_EQ(good[t], per_thread) << "thread " << t;
    EXPECT_EQ(sim.frames().size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_FALSE(overlapping(busy_intervals(sim)));
    close_device(device);
}

}  // namespace
}  // namespace dcaxis::test
