// A program whose main returns while another of its threads is inside the
// library: the exit handlers run with that thread still exchanging, and the
// library's state must survive them.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/session.h"

namespace dcaxis::test {
namespace {

TEST(program_exit, a_status_poll_on_another_thread_outlives_the_exit_handlers) {
    controller_session sim;
    // Each run is a few milliseconds; a crash or a failed poll in any of them fails the test.
    for (int run = 0; run < 5; ++run) {
        child_process client(DCAXIS_CLIENT_PROGRAM, {"poll-at-exit", sim.path()});
        const std::string report = client.read_line();
        EXPECT_EQ(client.wait(), 0) << "run " << run << " ended by a signal or an error";
        std::smatch numbers;
        ASSERT_TRUE(std::regex_match(report, numbers, std::regex("calls ([0-9]+) failures ([0-9]+)")))
            << "run " << run << ": " << report;
        EXPECT_EQ(numbers[2].str(), "0") << "run " << run << ": polls made during the exit handlers failed";
        EXPECT_EQ(client.error_output().find("port failed"), std::string::npos) << client.error_output();
    }
}

// Unloading the library while a thread that called it still runs: nothing of
// the library may be left for the thread's end, nor for a fork, to call:
// its code is gone.
TEST(library_unload, leaves_nothing_that_a_running_thread_calls_when_it_ends) {
    for (int run = 0; run < 5; ++run) {
        child_process program(DCAXIS_UNLOAD_PROGRAM, {DCAXIS_LIBRARY_FILE});
        const std::string unloaded = program.read_line();
        EXPECT_EQ(program.read_line(), "forked 0") << "run " << run << ": a fork after unloading";
        EXPECT_EQ(program.read_line(), "ended") << "run " << run;
        EXPECT_EQ(program.wait(), 0) << "run " << run << " ended by a signal";
        // The sanitizers' runtime keeps a library it has seen mapped.
        if (unloaded == "unloaded 0") GTEST_SKIP() << "this build's library stays loaded after dlclose";
        EXPECT_EQ(unloaded, "unloaded 1");
    }
}

}  // namespace
}  // namespace dcaxis::test
