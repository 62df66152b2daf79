// The C++ header: an owning object that closes its controller, and results
// that tell what happened.
#include "dcaxis_core.hpp"
#include "tests/core/core_fixture.h"

namespace dcaxis::test {
namespace {

TEST(cpp_controller, owns_its_port_until_it_ends_and_moves_without_closing_it) {
    controller_session sim;
    dcaxis::controller moved_to;
    {
        dcaxis::controller axis;
        ASSERT_TRUE(axis.open(sim.path(), true));
        std::vector<int32_t> status;
        EXPECT_TRUE(axis.read(DCAXIS_GROUP_STATUS, status));
        EXPECT_EQ(status.size(), 9u);
        moved_to = std::move(axis);
        EXPECT_FALSE(axis.is_open());
    }
    EXPECT_TRUE(moved_to.move(100)) << "the moved-to object still holds the port";
    dcaxis::controller second;
    EXPECT_EQ(second.open(sim.path(), true), DCAXIS_PORT_ERROR) << "the port is held";
    moved_to.close();
    dcaxis::controller again;
    EXPECT_TRUE(again.open(sim.path(), true)) << "closed, the port is free again";
}

TEST(cpp_controller, a_failed_operation_says_what_happened) {
    controller_session sim;
    dcaxis::controller axis;
    ASSERT_TRUE(axis.open(sim.path(), true));
    // Keeps the wait for the silenced reply down to 200 ms.
    ASSERT_TRUE(axis.set_timeout(200));
    sim.fault("silence");
    const dcaxis::result r = axis.command(DCAXIS_ZERO);
    EXPECT_FALSE(r);
    EXPECT_EQ(r, DCAXIS_NO_REPLY);
    EXPECT_STREQ(r.text(), "no reply");
    // Nothing came, yet the outcome still tells how many bytes the command was waiting for.
    EXPECT_EQ(axis.last_outcome().expected, 4u);
}

}  // namespace
}  // namespace dcaxis::test
