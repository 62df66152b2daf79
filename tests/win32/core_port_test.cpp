// The core's COM ports as Windows means them: held exclusively, and a transfer
// cut by its wake or a failed wait ends before the call returns, so nothing
// lands in the caller's buffer afterwards. (Abort-on-error, off on these
// ports, cannot be seen here: wine neither keeps the flag nor makes line
// errors on a pty.)
#include <windows.h>

#include <cstring>
#include <functional>

#include "platform/platform.h"
#include "tests/support/device_fixture.h"

namespace dcaxis::test {
namespace {

HANDLE as_handle(int32_t port) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(port)); }

struct open_port {
    explicit open_port(const std::string& path, bool cuttable) : port(platform::port_open(path.c_str(), cuttable)) {}
    ~open_port() {
        if (port != -1) platform::port_close(port);
    }
    int32_t port;
};

TEST(core_com_port, is_held_alone_until_it_is_closed) {
    controller_session sim;
    {
        open_port core(sim.path(), true);
        ASSERT_NE(core.port, -1) << "error " << ::GetLastError();
        open_port second(sim.path(), true);
        const DWORD error = ::GetLastError();
        EXPECT_EQ(second.port, -1) << "a second open of a core port succeeded";
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    open_port again(sim.path(), true);
    EXPECT_NE(again.port, -1) << "closed, the port is free again; error " << ::GetLastError();
}

// A status request's 24-byte reply, read in two parts: the first read is cut
// before anything came, then the request goes out and the second read takes
// the whole reply. The cut read's buffer must stay as it was.
void cut_read_then_whole_reply(const std::string& path, const std::function<void(platform::io_limits&)>& cut,
                               bool expect_woken) {
    open_port port(path, true);
    ASSERT_NE(port.port, -1) << "error " << ::GetLastError();
    ASSERT_TRUE(platform::port_configure(port.port, 1000));
    uint8_t cut_buffer[24];
    std::memset(cut_buffer, 0xAA, sizeof cut_buffer);
    platform::io_limits limits;
    cut(limits);
    uint32_t received = 99;
    const bool ok = platform::port_read(port.port, cut_buffer, sizeof cut_buffer, &received, &limits);
    const DWORD error = ::GetLastError();
    EXPECT_FALSE(ok);
    EXPECT_EQ(limits.woken, expect_woken);
    if (expect_woken) EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    else EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(received, 0u);

    static const uint8_t request[] = {'g', 'e', 't', 's'};
    uint32_t written = 0;
    platform::io_limits plain;
    ASSERT_TRUE(platform::port_write(port.port, request, sizeof request, &written, &plain));
    ASSERT_EQ(written, sizeof request);
    uint8_t reply[24] = {};
    uint32_t got = 0;
    while (got < sizeof reply) {
        uint32_t part = 0;
        ASSERT_TRUE(platform::port_read(port.port, reply + got, sizeof reply - got, &part, &plain));
        ASSERT_GT(part, 0u) << "the reply stopped after " << got << " bytes";
        got += part;
    }
    EXPECT_EQ(std::memcmp(reply + 20, "gets", 4), 0) << "the whole reply came to the read after the cut";
    for (const uint8_t byte : cut_buffer) EXPECT_EQ(byte, 0xAA) << "a cut read's buffer was written after it returned";
}

TEST(core_com_port, a_read_cut_by_its_wake_has_ended_when_it_returns) {
    controller_session sim;
    const intptr_t wake = platform::wake_create();
    ASSERT_NE(wake, 0);
    // Signalled before the read starts: the read is pending on a silent line
    // when its wait sees the wake, so it is the cancel that ends it.
    platform::wake_signal(wake);
    cut_read_then_whole_reply(
        sim.path(), [&](platform::io_limits& limits) { limits.wake = wake; }, true);
    platform::wake_close(wake);
}

TEST(core_com_port, a_wait_that_fails_is_a_failure_not_a_time_out) {
    controller_session sim;
    // A wake object that is no handle at all: the wait itself fails.
    cut_read_then_whole_reply(
        sim.path(), [](platform::io_limits& limits) { limits.wake = 0x7FFFFFF0; }, false);
}

}  // namespace
}  // namespace dcaxis::test
