// What the lock costs a call that finds it free: no system call at all. The
// calls here fail before they touch a port, so every system call they made
// would be the lock's.
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace dcaxis::test {
namespace {

TEST(lock_cost, a_call_that_finds_the_lock_free_makes_no_system_call) {
    child_process client(DCAXIS_CLIENT_PROGRAM, {"count-system-calls"});
    EXPECT_EQ(client.read_line(), "system calls 0 first -1 refused 100");
    EXPECT_EQ(client.wait(), 0);
}

}  // namespace
}  // namespace dcaxis::test
