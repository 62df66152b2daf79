// What only the Windows build can show: the line settings and time-outs that
// an open leaves in the COM port's driver, read back with the system's own
// calls, and the classification of the errors that mean a lost device.
#include <windows.h>

#include "platform/platform.h"
#include "tests/support/device_fixture.h"

namespace dcaxis::test {
namespace {

HANDLE as_handle(int32_t device) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(device)); }

DCB comm_state(HANDLE port) {
    DCB settings{};
    settings.DCBlength = sizeof settings;
    EXPECT_TRUE(::GetCommState(port, &settings)) << "error " << ::GetLastError();
    return settings;
}

// A pty keeps what termios can hold: the speed, the stop bits, parity checking
// and the CTS and XON/XOFF flow controls. (It forces 8 data bits and no parity,
// and has no modem lines for DTR and RTS, so wine reports those as it likes.)
TEST(com_port, an_open_gives_the_controllers_line_settings_and_time_outs) {
    controller_session sim;
    // What the port holds before the library opens it: everything else.
    const HANDLE before = ::CreateFileA(sim.path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                        nullptr);
    ASSERT_NE(before, INVALID_HANDLE_VALUE) << "error " << ::GetLastError();
    DCB other = comm_state(before);
    other.BaudRate = CBR_9600;
    other.StopBits = ONESTOPBIT;
    other.fParity = TRUE;
    other.fOutxCtsFlow = TRUE;
    other.fOutX = TRUE;
    other.fInX = TRUE;
    ASSERT_TRUE(::SetCommState(before, &other)) << "error " << ::GetLastError();
    const DCB set_before = comm_state(before);
    ASSERT_EQ(set_before.BaudRate, 9600u);
    ASSERT_EQ(set_before.fOutxCtsFlow, 1u) << "the pty keeps CTS flow control";
    ASSERT_EQ(set_before.fOutX, 1u) << "the pty keeps XON/XOFF";
    ::CloseHandle(before);

    const int32_t device = open_raw_device(sim.path().c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    const DCB settings = comm_state(as_handle(device));
    EXPECT_EQ(settings.BaudRate, 115200u);
    EXPECT_EQ(settings.ByteSize, 8);
    EXPECT_EQ(settings.StopBits, TWOSTOPBITS);
    EXPECT_EQ(settings.fBinary, 1u);
    EXPECT_EQ(settings.fParity, 0u);
    EXPECT_EQ(settings.fOutxCtsFlow, 0u);
    EXPECT_EQ(settings.fOutxDsrFlow, 0u);
    EXPECT_EQ(settings.fOutX, 0u);
    EXPECT_EQ(settings.fInX, 0u);

    COMMTIMEOUTS timeouts{};
    ASSERT_TRUE(::GetCommTimeouts(as_handle(device), &timeouts));
    EXPECT_EQ(timeouts.ReadIntervalTimeout, 1000u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 1000u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 1000u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 0u);
    EXPECT_EQ(close_device(device), DCAXIS_OK);
}

// Wine never reports a vanished device as Windows does (it shows a silent line
// and "not ready" instead), so the classification is checked here directly.
TEST(com_port, only_a_general_failure_and_an_aborted_operation_mean_a_lost_device) {
    struct code_case {
        uint32_t code;
        bool lost;
    };
    const code_case cases[] = {
        {ERROR_GEN_FAILURE, true},       {ERROR_OPERATION_ABORTED, true}, {ERROR_NOT_READY, false},
        {ERROR_ACCESS_DENIED, false},    {ERROR_INVALID_HANDLE, false},   {ERROR_BAD_COMMAND, false},
        {ERROR_DEVICE_NOT_CONNECTED, false}, {ERROR_SUCCESS, false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::is_device_lost(c.code), c.lost) << "error " << c.code;
}

}  // namespace
}  // namespace dcaxis::test
