// The turn that serialises the calls on one controller: every thread that
// waits for it gets it, however the hand-overs fall. A hand-over whose wake-up
// is lost leaves a thread waiting for good, so the threads' calls would never
// all end.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tests/core/core_fixture.h"

namespace dcaxis::test {
namespace {

using turns = core_test;

TEST_F(turns, every_waiting_thread_gets_its_turn) {
    // A call refused for its argument takes and hands on the turn without an
    // exchange: the hand-overs come as fast as the threads can wait.
    constexpr int threads = 8, calls_each = 1000;
    // On the heap: should a thread wait for good, it is left with all of it.
    struct run {
        std::atomic<int> ended{0};
        std::vector<std::thread> callers;
        std::promise<void> joined;
        std::thread joiner;
    };
    auto* calls = new run;
    for (int t = 0; t < threads; ++t)
        calls->callers.emplace_back([calls, c = controller] {
            for (int i = 0; i < calls_each; ++i)
                if (dcaxis_set_timeout(c, 0) == DCAXIS_BAD_ARGUMENT) calls->ended.fetch_add(1);
        });
    calls->joiner = std::thread([calls] {
        for (std::thread& caller : calls->callers) caller.join();
        calls->joined.set_value();
    });
    // Far beyond what the calls take (well under a second on either host).
    const bool finished = calls->joined.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!finished) {
        calls->joiner.detach();
        controller = nullptr;  // still held by a waiting thread: not closed
    }
    ASSERT_TRUE(finished) << calls->ended.load() << " of " << threads * calls_each
                          << " calls ended; a thread waits for good";
    calls->joiner.join();
    EXPECT_EQ(calls->ended.load(), threads * calls_each);
    delete calls;
}

}  // namespace
}  // namespace dcaxis::test
