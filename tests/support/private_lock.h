// The programs of a test, itself among them, given the lock in another
// directory of their own for a while: DCAXIS_PRIVATE_LOCK_DIR, which the test
// launcher set to the test's own, comes back at the end.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace dcaxis::test {

inline constexpr const char* private_lock_variable = "DCAXIS_PRIVATE_LOCK_DIR";

class private_lock_override {
public:
    private_lock_override() {
        if (const char* before = ::getenv(private_lock_variable)) before_ = before;
    }
    ~private_lock_override() {
        if (before_)
            ::setenv(private_lock_variable, before_->c_str(), 1);
        else
            ::unsetenv(private_lock_variable);
    }
    private_lock_override(const private_lock_override&) = delete;
    private_lock_override& operator=(const private_lock_override&) = delete;

    // The programs started from now on, and this one's next lock, use the
    // lock in `directory`.
    static void use(const std::string& directory) { ::setenv(private_lock_variable, directory.c_str(), 1); }

private:
    std::optional<std::string> before_;
};

}  // namespace dcaxis::test
