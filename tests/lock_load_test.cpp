// Many programs with many threads each, all calling at once: no command is
// lost or damaged, no two exchanges anywhere overlap, and none waits for
// ever. The short form runs in the test command; DCAXIS_LOAD_COMMANDS sets
// the commands per thread for a longer one.
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/device_fixture.h"
#include "tests/support/intervals.h"
#include "tests/support/process.h"

namespace dcaxis::test {
namespace {

constexpr int programs = 8, threads_per_program = 8;

int commands_per_thread() {
    const char* asked = std::getenv("DCAXIS_LOAD_COMMANDS");
    return asked ? std::atoi(asked) : 200;
}

// What load_helper sends: move frames of ten bytes, the rest bare codes.
bool well_formed(const bytes& frame) {
    static const char* const bare[] = {"gets", "geti", "gfwv", "stop"};
    const std::string code(frame.begin(), frame.begin() + std::min<std::size_t>(4, frame.size()));
    if (frame.size() == 10) return code == "move";
    if (frame.size() != 4) return false;
    for (const char* known : bare)
        if (code == known) return true;
    return false;
}

struct load_case {
    const char* name;
    int controllers_per_program;
};

void PrintTo(const load_case& c, std::ostream* out) { *out << c.name; }

class lock_load : public ::testing::TestWithParam<load_case> {};

TEST_P(lock_load, loses_nothing_and_never_overlaps) {
    const int per_program = GetParam().controllers_per_program;
    const int count = commands_per_thread();
    std::vector<std::unique_ptr<controller_session>> sims;
    std::vector<std::unique_ptr<child_process>> running;
    for (int p = 0; p < programs; ++p) {
        std::string paths;
        for (int c = 0; c < per_program; ++c) {
            sims.push_back(std::make_unique<controller_session>());
            paths += (c ? "," : "") + sims.back()->path();
        }
        running.push_back(std::make_unique<child_process>(
            load_helper_program(),
            std::vector<std::string>{paths, std::to_string(threads_per_program), std::to_string(count)}));
    }
    for (int p = 0; p < programs; ++p) {
        EXPECT_EQ(running[p]->read_line(), "ok " + std::to_string(threads_per_program * count)) << "program " << p;
        EXPECT_EQ(running[p]->wait(), 0);
        // Beyond its set-up lines (and, at a busy moment, "check_lock: already
        // locked") a program that lost nothing logs nothing.
        const std::string lines = running[p]->error_output();
        for (const char* fault : {"failed", "Force", "can't"})
            EXPECT_EQ(lines.find(fault), std::string::npos) << "program " << p << ": " << lines;
    }
    std::vector<busy_interval> all;
    for (std::size_t s = 0; s < sims.size(); ++s) {
        const int c = static_cast<int>(s) % per_program;
        int threads_here = 0;
        for (int t = 0; t < threads_per_program; ++t)
            if (t % per_program == c) ++threads_here;
        const auto frames = sims[s]->frames();
        EXPECT_EQ(frames.size(), static_cast<std::size_t>(threads_here * count)) << "controller " << s;
        for (const auto& frame : frames) EXPECT_TRUE(well_formed(frame)) << hex(frame);
        append(all, busy_intervals(*sims[s]));
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(programs * threads_per_program * count));
    const overlap_tally overlaps = tally_overlaps(all);
    EXPECT_EQ(overlaps.unexplained, 0u);
    EXPECT_LE(overlaps.stretched * 100, all.size()) << "stretched intervals are rare";
}

const load_case load_cases[] = {{"one_controller_per_program", 1}, {"three_controllers_per_program", 3}};

INSTANTIATE_TEST_SUITE_P(programs, lock_load, ::testing::ValuesIn(load_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Threads that call as fast as they can, in many programs at once: each takes
// its turn among its siblings in the order it came, so while one call waits
// only the siblings that came before it get theirs, not the same ones again
// and again. Counted in calls, not in time, so that a slow machine changes
// nothing.
TEST(lock_turns, no_thread_of_eight_busy_programs_is_overtaken_again_and_again) {
    // The count includes the rounds that pass while the scheduler keeps a
    // thread off its core before it takes its ticket, which on a machine
    // running other suites reached 98: the figure under load is the
    // benchmark's turns line; this runs on request, on a quiet machine.
    if (!std::getenv("DCAXIS_LOAD_SENSITIVE_TESTS")) GTEST_SKIP() << "set DCAXIS_LOAD_SENSITIVE_TESTS=1 to run";
    constexpr double seconds = 3;
    std::vector<std::unique_ptr<controller_session>> sims;
    std::vector<std::unique_ptr<child_process>> running;
    for (int p = 0; p < programs; ++p) {
        sims.push_back(std::make_unique<controller_session>());
        running.push_back(std::make_unique<child_process>(
            load_helper_program(), std::vector<std::string>{"turns", sims.back()->path(),
                                                            std::to_string(threads_per_program),
                                                            std::to_string(seconds)}));
    }
    for (int p = 0; p < programs; ++p) {
        std::istringstream line(running[p]->read_line());
        std::string ok;
        long calls = 0, fewest = 0, overtaken = -1;
        double worst_us = 0, mean_us = 0;
        line >> ok >> calls >> fewest >> worst_us >> mean_us >> overtaken;
        ASSERT_EQ(ok, "ok") << "program " << p << ": " << running[p]->error_output();
        EXPECT_EQ(running[p]->wait(), 0);
        EXPECT_GT(fewest, 0) << "program " << p;
        // At most the 7 siblings that came first, but a thread preempted
        // between noting its start and taking its ticket lets rounds more by
        // on a loaded machine (34 seen under the sanitizers beside other
        // suites): eight rounds for slack, still far below the hundreds to
        // thousands a lock without turns lets by.
        EXPECT_LE(overtaken, 8 * (threads_per_program - 1))
            << "program " << p << ": one call waited while " << overtaken << " others ended ("
            << worst_us / 1000 << " ms)";
    }
}

}  // namespace
}  // namespace dcaxis::test
