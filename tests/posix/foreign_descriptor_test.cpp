// Descriptors the library never opened: the program's own terminal, its
// standard streams, its files. Every call refuses them before touching them,
// so nothing is closed, flushed, read or written.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/device_fixture.h"
#include "tests/support/process.h"

namespace dcaxis::test {
namespace {

// FIONREAD counts the waiting bytes without consuming them. If the call fails the result stays -1,
// which matches none of the counts the tests expect.
int queued(int fd) {
    int count = -1;
    ::ioctl(fd, FIONREAD, &count);
    return count;
}

// A terminal of the program's own with input waiting on it, as a user's
// typing waits on standard input.
class own_terminal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
        // Raw mode turns off line buffering and echo. With buffering, "typed" would not count as
        // readable before a newline; with echo, it would come back on the master and break the
        // later check that nothing was written there.
        termios raw{};
        ::tcgetattr(terminal, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(terminal, TCSANOW, &raw);
        ASSERT_EQ(::write(master, "typed", 5), 5);
        // Input may reach the terminal side a little after the write, so this waits in steps of 1
        // ms, about a second in all; the assertion below decides.
        for (int tries = 0; tries < 1000 && queued(terminal) < 5; ++tries) ::usleep(1000);
        ASSERT_EQ(queued(terminal), 5);
    }
    void TearDown() override {
        ::close(master);
        ::close(terminal);
    }

    // TearDown runs even if openpty fails; close(-1) then just returns an error, where a default
    // of 0 would close standard input.
    int master = -1;
    int terminal = -1;
};

struct call_case {
    const char* name;
    std::function<int32_t(int32_t)> call;
    int32_t result;
};
void PrintTo(const call_case& c, std::ostream* out) { *out << c.name; }

// At namespace scope so that the lambdas below can pass their addresses without capturing; no test
// looks at the values.
status_t status_record;
int32_t value;
uint8_t flag;

// The lambdas give calls of different signatures one shape by filling in the arguments after the
// descriptor.
const call_case call_cases[] = {
    {"command_stop", [](int32_t d) { return command_stop(d); }, DCAXIS_FAILED},
    {"command_move", [](int32_t d) { return command_move(d, 100); }, DCAXIS_FAILED},
    {"get_status", [](int32_t d) { return get_status(d, &status_record); }, DCAXIS_FAILED},
    {"get_serial_number", [](int32_t d) { return get_serial_number(d, &value); }, DCAXIS_FAILED},
    {"set_pwm_freq", [](int32_t d) { return set_pwm_freq(d, 20000); }, DCAXIS_FAILED},
    {"init_device", [](int32_t d) { return init_device(d); }, DCAXIS_FAILED},
    {"command_reset", [](int32_t d) { return command_reset(d); }, DCAXIS_FAILED},
    {"has_firmware", [](int32_t d) { return has_firmware(d, &flag); }, DCAXIS_FAILED},
    {"write_key", [](int32_t d) { return write_key(d, 0x12345678); }, DCAXIS_FAILED},
    {"command_update_firmware", [](int32_t d) { return command_update_firmware(d, "q\n", 2); }, DCAXIS_FAILED},
    {"close_device", [](int32_t d) { return close_device(d); }, DCAXIS_FAILED},
};

class foreign_terminal : public own_terminal, public ::testing::WithParamInterface<call_case> {};

TEST_P(foreign_terminal, is_refused_like_a_dead_handle_and_left_alone) {
    const call_case& c = GetParam();
    std::string dead_handle_log;
    {
        // The log for -1 is the reference for the terminal's. The block ends this capture before
        // the next one starts, so the two texts stay apart.
        stderr_capture log;
        EXPECT_EQ(c.call(-1), c.result);
        dead_handle_log = log.text();
    }
    stderr_capture log;
    EXPECT_EQ(c.call(terminal), c.result);
    EXPECT_EQ(log.text(), dead_handle_log);
    EXPECT_EQ(queued(terminal), 5) << "the terminal's input was discarded or read";
    EXPECT_EQ(queued(master), 0) << "something was written to the terminal";
    EXPECT_NE(::fcntl(terminal, F_GETFD), -1) << "the terminal was closed";
}

INSTANTIATE_TEST_SUITE_P(calls, foreign_terminal, ::testing::ValuesIn(call_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A separate program makes these calls because otherwise the test's own standard input and error
// would be at stake.
TEST(close_device, refuses_the_programs_own_streams_and_files) {
    child_process client(DCAXIS_CLIENT_PROGRAM, {"close-own"});
    // "DESCRIPTOR RESULT STILL-OPEN" for standard input, standard error and a file.
    EXPECT_EQ(client.read_line(), "0 -1 1");
    EXPECT_EQ(client.read_line(), "2 -1 1");
    // The file's number is not known in advance, so only the part from the first space on is
    // compared.
    const std::string file = client.read_line();
    EXPECT_EQ(file.substr(file.find(' ')), " -1 1") << file;
    EXPECT_EQ(client.wait(), 0);
    const std::string refused = "error closing port: " + system_text(host_error::bad_handle) + "\n";
    const std::string errors = client.error_output();
    // Three refusals must leave three messages. The count also shows that standard error stayed
    // open, since messages written after its closing would be lost.
    std::size_t lines = 0;
    for (std::size_t at = errors.find(refused); at != std::string::npos; at = errors.find(refused, at + 1)) ++lines;
    EXPECT_EQ(lines, 3u) << errors;
}

TEST(close_device, a_closed_port_is_refused_even_when_its_number_is_reused) {
    controller_session sim;
    const int32_t device = open_raw_device(sim.path().c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    ASSERT_EQ(close_device(device), DCAXIS_OK);
    // The program's next open takes the number the port had.
    const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // POSIX gives out the lowest free number, so the file should get the one just released. Unless
    // they match, the call below would not be testing a reused number.
    ASSERT_EQ(file, device);
    stderr_capture log;
    EXPECT_EQ(close_device(device), DCAXIS_FAILED);
    EXPECT_EQ(log.text(), "error closing port: " + system_text(host_error::bad_handle) + "\n");
    EXPECT_NE(::fcntl(file, F_GETFD), -1) << "the program's file was closed";
    ::close(file);
}

}  // namespace
}  // namespace dcaxis::test
