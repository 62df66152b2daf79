// What the lock tests stage again and again: another program in the middle of
// a slow call, the check that every later exchange began after that hold had
// ended, and the lines looked for in what the programs logged.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/intervals.h"
#include "tests/support/process.h"
#include "tests/support/session.h"

namespace dcaxis::test {

inline int count_of(const std::string& text, const std::string& line) {
    int count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
}

// None of the `unwanted` lines is among what the programs logged.
inline void expect_none_of(const std::string& lines, std::initializer_list<const char*> unwanted) {
    for (const char* line : unwanted) EXPECT_EQ(count_of(lines, line), 0) << line << " in:\n" << lines;
}

// Another program (test_helper hold) in the middle of a call, its
// controller's reply slowed by the given fault so that its hold lasts as long
// as the test needs: "split 1 700", four bytes 700 ms apart, holds the lock
// for about 2.1 s.
class slow_holder {
public:
    // The fault is in place before the program starts: a program started
    // first may, on a busy machine, send its call before the fault is set.
    explicit slow_holder(const std::string& fault = "split 1 700") {
        sim_.fault(fault);
        process_.emplace(helper_program(), std::vector<std::string>{"hold", sim_.path()});
        EXPECT_EQ(process_->read_line(), "opened");
        sim_.await_frames(1);  // inside its exchange, the lock taken
    }
    // Its call's result line, once it has given the lock back.
    std::string finish() { return process_->read_line(); }
    int wait() { return process_->wait(); }
    // All it logged, once it has ended.
    std::string error_output() { return process_->error_output(); }
    controller_session& sim() { return sim_; }

private:
    controller_session sim_;
    std::optional<child_process> process_;
};

// The one exchange on `held` came first: every exchange on the controllers
// `later` began after it had ended.
inline void expect_after_the_hold(controller_session& held, std::initializer_list<controller_session*> later) {
    const auto hold = busy_intervals(held);
    ASSERT_EQ(hold.size(), 1u);
    for (controller_session* sim : later)
        for (const auto& interval : busy_intervals(*sim))
            EXPECT_GE(interval.first, hold[0].second) << "an exchange began inside the hold";
}

}  // namespace dcaxis::test
