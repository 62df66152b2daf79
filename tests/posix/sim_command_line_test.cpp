// The dcaxis-sim program itself: its arguments and exit codes, its control
// lines, and each of --link, --store, --trace, --pace, --fault, --spy and
// --serve, run as a user runs them, with the library talking to the
// controllers over their ptys.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "dcaxis.h"
#include "tests/support/session.h"

namespace dcaxis::test {
namespace {

// Case tables print as their case's name.
template <typename Case>
    requires requires(const Case& c) { std::string(c.name); }
// GoogleTest finds this by argument-dependent lookup and calls it instead of dumping the struct's
// bytes. The constraint keeps it to types whose name converts to a string, so other parameter
// types keep their default printing.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// A dcaxis-sim process with its standard input and output on pipes.
class sim_process {
public:
    // Starts the program with one pipe towards it and one back. The descriptors are close-on-exec,
    // so only the copies that dup2 puts on 0 and 1 survive into the program. If it, or a simulator
    // started later, kept the write end of its input, close_input would not bring the end of
    // input.
    explicit sim_process(const std::vector<std::string>& arguments) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipes";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> argv{const_cast<char*>(DCAXIS_SIM_PROGRAM)};
            for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            // execv needs the null entry as the end of the list. It returns only when it fails,
            // and the child then leaves by _exit, which skips the test program's own exit handlers
            // and buffers.
            argv.push_back(nullptr);
            ::execv(DCAXIS_SIM_PROGRAM, argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    // The end of input is what asks the simulator to stop, so it has to come before the wait,
    // which would otherwise block. A test that has already waited has reaped the process, and
    // waited_ keeps this from waiting again.
    ~sim_process() {
        close_input();
        if (pid_ > 0 && !waited_) wait();
        ::close(output_);
    }

    // The next line of output, empty at its end or after 10 s.
    std::string line() {
        while (true) {
            // The buffer is searched before reading, because one read may bring several lines. Of
            // "ok\nerr" the call returns "ok" and leaves "err" for the next call to complete.
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            pollfd entry{output_, POLLIN, 0};
            // The ten seconds bound each wait for more bytes, so they start again after every
            // chunk. The caller sees the same empty string for a timeout, the end of output and a
            // blank line.
            if (::poll(&entry, 1, 10000) <= 0) return {};
            char chunk[4096];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The paths the controllers announced ("controller N PATH").
    std::vector<std::string> controllers(int count) {
        // Call this before the first control(): the announcements share the output with the
        // answers, and one left unread would be taken for the answer to a command.
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) {
            const std::string text = line();
            const std::string head = "controller " + std::to_string(i) + " ";
            EXPECT_EQ(text.rfind(head, 0), 0u) << text;
            // The head "controller 1 " is 13 characters long, so what follows it is the path. A
            // line that is too short still adds an empty entry, so callers may index the result by
            // controller number.
            out.push_back(text.size() > head.size() ? text.substr(head.size()) : std::string());
        }
        return out;
    }
    // Works in lock step: one line out, one line back. A command sent with send() must have its
    // answers read by line() before the next call here.
    std::string control(const std::string& command) {
        send(command + "\n");
        return line();
    }
    void send(const std::string& text) {
        // The pipe is blocking, so a single write takes the whole text, waiting while the
        // simulator empties the pipe.
        EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_input() {
        if (input_ >= 0) ::close(input_);
        // The -1 makes a second call harmless. Tests close the input themselves and the destructor
        // does so again, when the old number could already belong to another file.
        input_ = -1;
    }
    void signal(int number) { ::kill(pid_, number); }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        // A death by signal is reported as a shell does it: SIGTERM, 15, gives 143. It can
        // therefore not be mistaken for the exit codes 0, 1 and 2 that the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    bool waited_ = false;
    std::string buffer_;
};

// Closing the input lets a run whose arguments are accepted end by itself, so the same helper
// serves for refused and accepted command lines.
int exit_code_of(const std::vector<std::string>& arguments) {
    sim_process sim(arguments);
    sim.close_input();
    return sim.wait();
}

std::string scratch_directory() {
    // A writable array, since mkdtemp puts the chosen name over the X characters in place. Each
    // call makes a new directory, so tests do not meet each other's files.
    char name[] = "/tmp/dcaxis-sim-test-XXXXXX";
    return ::mkdtemp(name) ? name : "/tmp";
}

std::string read_text(const std::string& path) {
    // A file that cannot be opened reads as an empty string, which the callers' comparisons then
    // report.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path) {
    struct stat info {};
    // lstat looks at the link itself. With stat, a link left behind after its pty was gone would
    // count as absent, and the checks that links are removed would pass wrongly.
    return ::lstat(path.c_str(), &info) == 0;
}

// ---- arguments -------------------------------------------------------------------------

struct argument_case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
};

// In this table 1 goes with arguments refused for what they say, and 2 with well-formed ones that
// name something that cannot be used. Limits are tried on both sides: 65 controllers are refused,
// 64 with state 255 are accepted.
const argument_case argument_cases[] = {
    {"a_state_above_255", {"--state", "300"}, 1},
    {"a_negative_state", {"--state", "-1"}, 1},
    {"no_controllers", {"--count", "0"}, 1},
    {"too_many_controllers", {"--count", "65"}, 1},
    {"a_count_that_is_no_number", {"--count", "two"}, 1},
    {"a_port_that_is_no_number", {"--serve", "abc", "--wine-prefix", "/tmp"}, 1},
    {"a_port_above_65535", {"--serve", "70000", "--wine-prefix", "/tmp"}, 1},
    {"serve_without_a_prefix", {"--serve", "0"}, 1},
    {"an_unknown_fault", {"--fault", "bogus"}, 1},
    {"a_fault_rate_of_zero", {"--fault", "bad-crc:0"}, 1},
    {"a_fault_rate_above_one", {"--fault", "bad-crc:1.5"}, 1},
    {"a_turnaround_without_pace", {"--turnaround", "100"}, 1},
    {"a_seed_without_faults", {"--seed", "3"}, 1},
    {"a_spy_with_controllers", {"--spy", "/dev/null", "--count", "2"}, 1},
    {"an_unknown_option", {"--colour"}, 1},
    {"a_spy_on_no_serial_port", {"--spy", "/dev/null"}, 2},
    {"a_trace_file_that_cannot_be_made", {"--trace", "/dev/null/trace"}, 2},
    {"the_highest_state_and_count", {"--state", "255", "--count", "64"}, 0},
};

class command_line : public ::testing::TestWithParam<argument_case> {};

TEST_P(command_line, ends_with_its_documented_exit_code) {
    EXPECT_EQ(exit_code_of(GetParam().arguments), GetParam().exit_code);
}

// The case name becomes part of the test's name, where GoogleTest allows only letters, digits and
// underscores. New rows need names of that form, each one different.
INSTANTIATE_TEST_SUITE_P(cases, command_line, ::testing::ValuesIn(argument_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(sim_help, documents_options_exit_codes_status_fields_and_every_control_verb) {
    sim_process sim({"--help"});
    std::string text, line;
    // The help has blank lines, and line() returns the same empty string for those and for the end
    // of output. A blank line therefore ends the loop only once "Examples" has been read. If that
    // word is missing, each call after the end adds one newline until the size limit stops the
    // loop.
    while (!(line = sim.line()).empty() || !text.empty()) {
        if (line.empty() && text.find("Examples") != std::string::npos) break;
        text += line + "\n";
        if (text.size() > 100000) break;
    }
    // The input is still open here: the help run has to end without being told to.
    EXPECT_EQ(sim.wait(), 0);
    for (const char* expected : {"--link", "--store", "--trace", "--pace", "--turnaround", "--fault", "--seed", "--spy",
                                 "Exit codes", "status3   position", "status4   speed", "setting1 the speed"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    sim_process running({});
    running.controllers(1);
    // The answer is a single line, "ok" followed by the verbs, so splitting it at spaces gives the
    // list to look up in the help text.
    std::istringstream verbs(running.control("help"));
    std::string verb;
    verbs >> verb;
    EXPECT_EQ(verb, "ok");
    int count = 0;
    // Two spaces before and one after match a verb where the help lists it, not where a sentence
    // happens to mention it.
    for (; verbs >> verb; ++count) EXPECT_NE(text.find("  " + verb + " "), std::string::npos) << verb;
    // Without a lower bound, an answer of a bare "ok" would pass the loop above with nothing
    // checked.
    EXPECT_GT(count, 20);
}

// ---- control lines ---------------------------------------------------------------------

// A line has a bound: one past it is refused as soon as the bound is passed,
// without holding it, and the line after it is read as usual.
struct control_line_case {
    const char* name;
    std::size_t length;
    bool refused;
};

// The first two rows sit on either side of the bound, not counting the newline. The last, 8388608
// bytes, is far more than a pipe holds by default, so the send completes only if the simulator
// keeps reading the line it refuses.
const control_line_case control_line_cases[] = {
    {"of_the_longest_length", 65536, false},
    {"one_byte_longer", 65537, true},
    {"of_eight_mebibytes", 8u << 20, true},
};

class sim_control_line : public ::testing::TestWithParam<control_line_case> {};

TEST_P(sim_control_line, past_the_bound_is_refused_and_the_next_is_read) {
    sim_process sim({});
    sim.controllers(1);
    // Both lines go out in one write, so the start of the second can arrive together with the tail
    // of the first. The bytes past the bound must be dropped up to the newline and no further.
    sim.send(std::string(GetParam().length, 'x') + "\npath\n");
    const std::string answer = sim.line();
    if (GetParam().refused) EXPECT_EQ(answer, "error line longer than 65536 bytes");
    else EXPECT_EQ(answer, "error unknown command " + std::string(GetParam().length, 'x'));
    // This being the very next line shows that the long line got exactly one answer and that none
    // of its remainder was taken for a command.
    EXPECT_EQ(sim.line().rfind("ok /dev/pts/", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(cases, sim_control_line, ::testing::ValuesIn(control_line_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- --link ----------------------------------------------------------------------------

struct ending_case {
    const char* name;
    int signal;  // 0: standard input ends
};

const ending_case endings[] = {{"end_of_input", 0}, {"sigint", SIGINT}, {"sigterm", SIGTERM}};

class sim_link : public ::testing::TestWithParam<ending_case> {};

TEST_P(sim_link, leads_to_each_controller_and_goes_away_at_exit) {
    const std::string base = scratch_directory() + "/axis";
    // Planted where the second controller's link belongs. The start must replace a stale symbolic
    // link, whereas sim_link_name expects a regular file in that place to stop it.
    ASSERT_EQ(::symlink("/dev/null", (base + "1").c_str()), 0) << "a link left by a killed run";
    sim_process sim({"--count", "2", "--link", base});
    const auto announced = sim.controllers(2);
    for (int i = 0; i < 2; ++i) {
        // With --link the announcement carries the link's path; the pty behind it is still to be
        // had from the path command, as the next check shows.
        EXPECT_EQ(announced[static_cast<std::size_t>(i)], base + std::to_string(i));
        EXPECT_EQ(sim.control(std::to_string(i) + " path").rfind("ok /dev/pts/", 0), 0u);
        // Controller 0 gets state 1 and controller 1 gets state 2, so a status read through a link
        // tells which controller answered.
        EXPECT_EQ(sim.control(std::to_string(i) + " state " + std::to_string(i + 1)), "ok");
    }
    for (int i = 0; i < 2; ++i) {
        const int32_t device = open_raw_device((base + std::to_string(i)).c_str());
        ASSERT_NE(device, DCAXIS_NO_DEVICE);
        status_t status{};
        EXPECT_EQ(get_status(device, &status), DCAXIS_OK);
        EXPECT_EQ(status.state, i + 1) << "link " << i << " leads to controller " << i;
        close_device(device);
    }
    if (GetParam().signal) sim.signal(GetParam().signal);
    else sim.close_input();
    // Zero after a signal means that the simulator caught it and ended in order; killed by SIGINT,
    // wait() would give 130.
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_FALSE(exists(base + "0"));
    EXPECT_FALSE(exists(base + "1"));
}

INSTANTIATE_TEST_SUITE_P(cases, sim_link, ::testing::ValuesIn(endings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(sim_link_name, that_is_a_file_is_left_alone) {
    const std::string base = scratch_directory() + "/axis";
    { std::ofstream(base + "0") << "mine"; }
    // The temporary stream is destroyed at the end of its statement, so the text is in the file
    // before the simulator starts.
    EXPECT_EQ(exit_code_of({"--link", base}), 2);
    EXPECT_EQ(read_text(base + "0"), "mine");
}

// ---- --store ---------------------------------------------------------------------------

TEST(sim_store, keeps_what_was_saved_across_a_restart_per_controller) {
    const std::string store = scratch_directory() + "/store.json";
    {
        // The inner scope ends this process before the second one opens the same store. Only
        // controller 1 is changed, which leaves controller 0 to show that the store keeps the two
        // apart.
        sim_process sim({"--count", "2", "--store", store});
        const auto ports = sim.controllers(2);
        const int32_t device = open_raw_device(ports[1].c_str());
        ASSERT_NE(device, DCAXIS_NO_DEVICE);
        EXPECT_EQ(set_move_settings(device, 1234, 56, 78), DCAXIS_OK);
        EXPECT_EQ(command_save_settings(device), DCAXIS_OK);
        EXPECT_EQ(set_pwm_freq(device, 999), DCAXIS_OK);  // not saved
        // Written after the save command and with no save following it, yet expected back after
        // the restart: the key does not depend on command_save_settings.
        EXPECT_EQ(write_key(device, 0xCAFEF00Du), DCAXIS_OK);
        close_device(device);
        sim.close_input();
        EXPECT_EQ(sim.wait(), 0);
    }
    sim_process sim({"--count", "2", "--store", store});
    const auto ports = sim.controllers(2);
    for (int i = 0; i < 2; ++i) {
        const int32_t device = open_raw_device(ports[static_cast<std::size_t>(i)].c_str());
        ASSERT_NE(device, DCAXIS_NO_DEVICE);
        int32_t speed = 0, acceleration = 0, deceleration = 0, pwm = 0;
        EXPECT_EQ(get_move_settings(device, &speed, &acceleration, &deceleration), DCAXIS_OK);
        EXPECT_EQ(get_pwm_freq(device, &pwm), DCAXIS_OK);
        // The same value is expected of both controllers: 999 was set on controller 1 after its
        // save, so it must not come back.
        EXPECT_EQ(pwm, 20000) << "an unsaved change is lost";
        if (i == 1) {
            EXPECT_EQ(std::vector<int32_t>({speed, acceleration, deceleration}), std::vector<int32_t>({1234, 56, 78}));
            EXPECT_EQ(sim.control("1 key"), "ok CAFEF00D");
        } else {
            EXPECT_EQ(std::vector<int32_t>({speed, acceleration, deceleration}), std::vector<int32_t>({2000, 0, 0}))
                << "controller 0 saved nothing";
            EXPECT_EQ(sim.control("0 key"), "ok none");
        }
        close_device(device);
    }
}

TEST(sim_store, that_is_no_store_stops_the_start) {
    const std::string store = scratch_directory() + "/store.json";
    { std::ofstream(store) << "[1, 2]"; }
    // The file is valid JSON but an array, so being parseable is not enough. The start fails with
    // 2 and must not overwrite what it could not use.
    EXPECT_EQ(exit_code_of({"--store", store}), 2);
    EXPECT_EQ(read_text(store), "[1, 2]");
}

// ---- --trace and --pace ----------------------------------------------------------------

struct trace_line {
    double seconds;
    std::string direction, text;
};

// Takes the trace apart into time, direction and text. For "0.001234 #0 host> gets [67 65 74 73]"
// these are 0.001234, "host>" and the rest. Lines of any other form, or of a controller other than
// 0, are dropped without a failure, so callers must check that they got what they need.
std::vector<trace_line> trace_lines(const std::string& path) {
    std::vector<trace_line> out;
    std::istringstream in(read_text(path));
    std::string line;
    const std::regex pattern(R"(^(\d+\.\d{6}) #0 (host>|<ctrl) (.*)$)");
    std::smatch match;
    // The match refers into line, so its parts are copied out before the next getline overwrites
    // it.
    while (std::getline(in, line))
        if (std::regex_match(line, match, pattern)) out.push_back({std::stod(match[1]), match[2], match[3]});
    return out;
}

TEST(sim_trace, decodes_every_frame_both_ways) {
    const std::string trace = scratch_directory() + "/trace.txt";
    sim_process sim({"--trace", trace});
    const std::string port = sim.controllers(1)[0];
    const int32_t device = open_raw_device(port.c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    status_t status{};
    EXPECT_EQ(get_status(device, &status), DCAXIS_OK);
    EXPECT_EQ(set_move_settings(device, 100, 200, 300), DCAXIS_OK);
    EXPECT_EQ(command_move(device, -7), DCAXIS_OK);
    // The fault hits one reply: the read of the PWM frequency that follows fails with bad data,
    // and has_firmware after it succeeds again.
    EXPECT_EQ(sim.control("fault bad-crc"), "ok");
    int32_t pwm = 0;
    EXPECT_EQ(get_pwm_freq(device, &pwm), DCAXIS_BAD_DATA);
    uint8_t present = 0;
    EXPECT_EQ(has_firmware(device, &present), DCAXIS_OK);
    close_device(device);
    sim.close_input();
    // The trace is read only after the simulator has ended, when all its lines are in the file.
    EXPECT_EQ(sim.wait(), 0);

    std::string all;
    for (const trace_line& line : trace_lines(trace)) all += line.direction + " " + line.text + "\n";
    // The bytes are little-endian: 200 is C8 00, 300 is 2C 01 and -7 as 32 bits is F9 FF FF FF.
    // Several entries stop inside the bracket, before the checksum bytes, so that these need not
    // be spelled out here.
    for (const char* expected : {
             "host> gets [67 65 74 73]",
             "<ctrl gets state=2 status1=0 status2=0 status3=0 status4=0 status5=240 status6=40 status7=315 crc good [",
             "host> smov setting1=100 setting2=200 setting3=300 crc good [73 6D 6F 76 64 00 C8 00 2C 01",
             "<ctrl smov [73 6D 6F 76]",
             "host> move position=-7 crc good [6D 6F 76 65 F9 FF FF FF",
             "<ctrl gpwm freq=20000 crc bad [",
             "host> presence-query [31 67 00 00]",
             "<ctrl presence-query firmware=no crc good [",
         })
        EXPECT_NE(all.find(expected), std::string::npos) << expected << "\nin\n" << all;
}

// Paced, a reply's 24 bytes take 24 byte times of 95.49 us on the line, and
// the reply starts the turn-around after the request's last byte; unpaced,
// both take next to nothing. Only lower bounds: a busy machine makes them longer.
TEST(sim_pace, sends_each_byte_at_the_line_rate_after_the_turnaround) {
    const std::string trace = scratch_directory() + "/trace.txt";
    // The turn-around is in microseconds, as the sum in the check below uses it.
    sim_process sim({"--pace", "--turnaround", "2000", "--trace", trace});
    const int32_t device = open_raw_device(sim.controllers(1)[0].c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    for (int i = 0; i < 3; ++i) {
        status_t status{};
        EXPECT_EQ(get_status(device, &status), DCAXIS_OK) << "paced replies are whole";
    }
    close_device(device);
    sim.close_input();
    EXPECT_EQ(sim.wait(), 0);

    const auto lines = trace_lines(trace);
    int replies = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Only a reply directly after a request gives a time to measure; the loop starts at 1 so
        // that there is a line before.
        if (lines[i].direction != "<ctrl" || lines[i - 1].direction != "host>") continue;
        ++replies;
        std::smatch match;
        ASSERT_TRUE(std::regex_search(lines[i].text, match, std::regex(R"( in (\d+\.\d+) ms$)"))) << lines[i].text;
        // Between 24 bytes lie 23 gaps, 2.196 ms at the line rate. Half of that, about 1.1 ms, is
        // enough to tell a spread-out reply from one sent at once.
        EXPECT_GE(std::stod(match[1]), 23 * 0.09549 * 0.5) << "first to last of 24 bytes, spread out";
        // 2000 us and 24 byte times of 95.49 us make 4291.76 us; less one percent, at least about
        // 0.00425 s must pass between the two trace lines.
        EXPECT_GE(lines[i].seconds - lines[i - 1].seconds, (2000 + 24 * 95.49) * 0.99e-6)
            << "from the request's last byte to the reply's";
    }
    // Guards against a loop that found no pairs and so checked nothing. It also holds opening and
    // closing the device to adding no exchange of their own.
    EXPECT_EQ(replies, 3);
}

// ---- --fault and --seed ----------------------------------------------------------------

std::string results_with_faults(const std::string& seed) {
    sim_process sim({"--fault", "wrong-echo:0.5", "--fault", "bad-crc:0.2", "--seed", seed});
    const int32_t device = open_raw_device(sim.controllers(1)[0].c_str());
    EXPECT_NE(device, DCAXIS_NO_DEVICE);
    std::string results;
    for (int i = 0; i < 60; ++i) {
        int32_t pwm = 0;
        const int32_t result = get_pwm_freq(device, &pwm);
        // A wrong echo shows as DCAXIS_FAILED, 'e', and a bad checksum as DCAXIS_BAD_DATA, 'c'.
        // Any other result becomes '?', which the test does not accept.
        results += result == DCAXIS_OK ? '.' : result == DCAXIS_FAILED ? 'e' : result == DCAXIS_BAD_DATA ? 'c' : '?';
    }
    close_device(device);
    return results;
}

TEST(sim_fault, damages_a_share_of_the_replies_as_the_seed_draws_them) {
    const std::string first = results_with_faults("7");
    for (char kind : {'.', 'e', 'c'}) EXPECT_NE(first.find(kind), std::string::npos) << kind << " in " << first;
    EXPECT_EQ(first.find('?'), std::string::npos) << first;
    const auto wrong_echoes = std::count(first.begin(), first.end(), 'e');
    // Half of 60 readings is 30. The limits of 16 to 44 are wide enough for a random draw, yet
    // exclude a fault that strikes hardly ever or nearly every time.
    EXPECT_GT(wrong_echoes, 15) << first;
    EXPECT_LT(wrong_echoes, 45) << first;
    EXPECT_EQ(results_with_faults("7"), first) << "the same seed draws the same faults";
    EXPECT_NE(results_with_faults("8"), first);
}

// A split reply's pause is bounded as the other waits are: a pause the
// controller would never end (4294967295 ms was taken as "wait for ever") is
// refused, and the reply that follows goes out whole.
struct split_case {
    const char* name;
    const char* command;
    bool taken;
};

// 10000 ms is the last pause accepted. 4294967296 is 2 to the power 32 and would become 0, a valid
// pause, if cut to 32 bits before the check. The row with fault-on holds that form of the command
// to the same limit.
const split_case split_cases[] = {
    {"the_longest_pause", "fault split 1 10000", true},
    {"a_pause_past_the_longest", "fault split 1 10001", false},
    {"the_largest_32_bit_pause", "fault split 1 4294967295", false},
    {"a_pause_that_wraps_to_32_bits", "fault split 1 4294967296", false},
    {"a_negative_pause", "fault split 1 -1", false},
    {"a_pause_aimed_at_a_frame_kind", "fault-on data split 1 4294967295", false},
    {"a_split_without_its_pause", "fault split 1", false},
};

class sim_split_fault : public ::testing::TestWithParam<split_case> {};

TEST_P(sim_split_fault, pauses_at_most_ten_seconds) {
    sim_process sim({});
    const int32_t device = open_raw_device(sim.controllers(1)[0].c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    const std::string answer = sim.control(GetParam().command);
    if (GetParam().taken) {
        EXPECT_EQ(answer, "ok");
        EXPECT_EQ(sim.control("fault none"), "ok") << "no status read waits for the taken pause";
    } else {
        // The refusal is a usage text that names the arguments, so only its start is compared, and
        // a missing pause gets the same one as a pause out of range.
        EXPECT_EQ(answer.rfind("error split N MS", 0), 0u) << answer;
        status_t status{};
        EXPECT_EQ(get_status(device, &status), DCAXIS_OK) << "the refused fault was not queued";
    }
    close_device(device);
}

INSTANTIATE_TEST_SUITE_P(cases, sim_split_fault, ::testing::ValuesIn(split_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- --spy -----------------------------------------------------------------------------

int open_raw_port(const std::string& path) {
    // Raw mode switches off echo, line editing, flow control and the translation of carriage
    // return and newline. Without it the tty would swallow or change bytes such as 0D, 11 and 13.
    // A failed open returns -1 for the caller to check.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    termios raw{};
    ::tcgetattr(fd, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(fd, TCSANOW, &raw);
    return fd;
}

// A tty may hand over the bytes in pieces, so this reads until count are there. After 5 s of
// silence or an error it returns the shorter part, which the caller's comparison then shows.
bytes read_bytes(int fd, std::size_t count) {
    bytes out(count);
    std::size_t got = 0;
    while (got < count) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 5000) <= 0) break;
        const ssize_t n = ::read(fd, out.data() + got, count - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

TEST(sim_spy, forwards_every_byte_unchanged_both_ways_and_traces_the_frames) {
    const std::string directory = scratch_directory();
    sim_process controller({});
    const std::string real_port = controller.controllers(1)[0];
    ASSERT_EQ(controller.control("identity ACME 7Q SPYTEST1"), "ok");
    sim_process spy({"--spy", real_port, "--link", directory + "/spy", "--trace", directory + "/trace.txt"});
    EXPECT_EQ(spy.controllers(1)[0], directory + "/spy0");

    const int32_t device = open_raw_device((directory + "/spy0").c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    // Each array has one byte more than its text of 4, 2 and 8 characters, for the terminating
    // zero.
    char manufacturer[5] = {}, short_text[3] = {}, long_text[9] = {};
    EXPECT_EQ(get_device_information(device, manufacturer, short_text, long_text), DCAXIS_OK);
    EXPECT_EQ(std::string(manufacturer) + short_text + long_text, "ACME7QSPYTEST1");
    EXPECT_EQ(set_move_settings(device, 4321, 12, 34), DCAXIS_OK);
    int32_t speed = 0, acceleration = 0, deceleration = 0;
    EXPECT_EQ(get_move_settings(device, &speed, &acceleration, &deceleration), DCAXIS_OK);
    EXPECT_EQ(std::vector<int32_t>({speed, acceleration, deceleration}), std::vector<int32_t>({4321, 12, 34}));
    close_device(device);

    // Bytes that are no frame at all, every value once, reach the controller
    // as they are; unasked bytes from the controller reach the program.
    const int raw = open_raw_port(directory + "/spy0");
    ASSERT_GE(raw, 0);
    bytes junk;
    // All 256 values, from FF down to 00, so the flow control and line ending characters that a
    // tty may act on are among them.
    for (int value = 255; value >= 0; --value) junk.push_back(static_cast<uint8_t>(value));
    ASSERT_EQ(::write(raw, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    // Makes the controller send nine bytes without a request. They mix control characters with 67
    // 65 74 73, the bytes of a gets request.
    EXPECT_EQ(controller.control("stale 00 FF 11 0D 0A 67 65 74 73"), "ok");
    EXPECT_EQ(hex(read_bytes(raw, 9)), "00 FF 11 0D 0A 67 65 74 73");
    pollfd more{raw, POLLIN, 0};
    EXPECT_EQ(::poll(&more, 1, 200), 0) << "nothing more than the controller sent";
    ::close(raw);

    // The junk comes in as one dropped frame per piece the line cut it into.
    const std::size_t expected_length = 4 + 12 + 4 + junk.size();
    bytes received;
    // The library's three requests and at least one piece of junk make four frames, the least
    // worth waiting for. How many pieces the junk falls into varies, up to 256, so the wait goes
    // on one frame at a time until 4 + 12 + 4 + 256 = 276 bytes are there.
    for (int count = 4; count < 300 && received.size() < expected_length; ++count) {
        if (controller.control("await " + std::to_string(count) + " 2000") != "ok") break;
        std::string frames = controller.control("frames");
        frames.erase(std::remove(frames.begin(), frames.end(), '|'), frames.end());
        // Dropping the "ok " and the bars between frames leaves bare hex words, so it does not
        // matter where the junk was cut. Each answer lists the frames from the start, hence the
        // clear before refilling.
        std::istringstream words(frames.substr(3));
        received.clear();
        for (std::string word; words >> word;) received.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    }
    // The checksum is copied from positions 14 and 15 below, which must exist.
    ASSERT_GE(received.size(), 16u);
    // The first four bytes ask for the device information. In the SET, 4321 is hex 10E1 and goes
    // out as E1 10, 12 as 0C 00 and 34 as 22 00. These 14 bytes are followed by the two of the
    // checksum.
    bytes sent = hex("67 65 74 69  73 6D 6F 76 E1 10 0C 00 22 00");
    // The SET's checksum as the library made it: the controller took the
    // frame (the values read back), so it arrived intact.
    sent.insert(sent.end(), received.begin() + 14, received.begin() + 16);
    const bytes get_move = hex("67 6D 6F 76");
    sent.insert(sent.end(), get_move.begin(), get_move.end());
    sent.insert(sent.end(), junk.begin(), junk.end());
    EXPECT_EQ(hex(received), hex(sent)) << "nothing changed, added or lost towards the controller";

    spy.close_input();
    // The spy ends and takes its link away while the controller behind it is still running; its
    // trace is complete from here on.
    EXPECT_EQ(spy.wait(), 0);
    EXPECT_FALSE(exists(directory + "/spy0"));
    const std::string trace = read_text(directory + "/trace.txt");
    for (const char* expected : {"host> geti [", "<ctrl geti manufacturer=\"ACME\" short_text=\"7Q\" long_text=\"SPYTEST1\" crc good",
                                 "host> smov setting1=4321 setting2=12 setting3=34 crc good",
                                 "<ctrl gmov setting1=4321 setting2=12 setting3=34 crc good", "<ctrl 9 loose bytes"})
        EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\nin\n" << trace;
}

// ---- --serve ---------------------------------------------------------------------------

// One connection to `dcaxis-sim --serve`.
class serve_client {
public:
    // `v4_mapped`: from an IPv6 socket to ::ffff:127.0.0.1, as a client of
    // "localhost" on a dual-stack host may connect.
    explicit serve_client(int port, bool v4_mapped = false) {
        socket_ = ::socket(v4_mapped ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int connected = -1;
        if (v4_mapped) {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
            connected = ::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected = ::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }
        // Recorded as a failure, but the constructor still returns, so line() on this object then
        // gives an empty string.
        if (connected != 0) ADD_FAILURE() << "cannot connect to port " << port << ": " << std::strerror(errno);
    }
    ~serve_client() { close(); }
    // The object owns its socket; a copy would close the same descriptor a second time.
    serve_client(const serve_client&) = delete;
    serve_client& operator=(const serve_client&) = delete;

    void close() {
        if (socket_ >= 0) ::close(socket_);
        socket_ = -1;
    }
    void send(const std::string& text) {
        for (std::size_t sent = 0; sent < text.size();) {
            // A send may take only part of the text, hence the loop. MSG_NOSIGNAL turns writing to
            // a connection the server has closed into an error instead of a SIGPIPE that would end
            // the test program.
            const ssize_t n = ::send(socket_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            // Not reported as a failure: the server may end a connection while a long line is
            // still being sent. Tests judge by what line() and ended() give afterwards.
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    // The next line; empty at the connection's end or after 10 s.
    std::string line() {
        while (true) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            pollfd entry{socket_, POLLIN, 0};
            if (::poll(&entry, 1, 10000) <= 0) return {};
            char chunk[4096];
            const ssize_t n = ::recv(socket_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                // Tells the end of the connection, or an error on it, from a timeout, as line()
                // returns an empty string for each of them.
                ended_ = true;
                return {};
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    bool ended() const { return ended_; }

private:
    int socket_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

// A scratch wine prefix: only its folder of port links.
std::string scratch_prefix() {
    const std::string prefix = scratch_directory();
    EXPECT_EQ(::mkdir((prefix + "/dosdevices").c_str(), 0700), 0);
    return prefix;
}

class sim_serve : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string ready = sim_.line();
        ASSERT_EQ(ready.rfind("listening ", 0), 0u) << ready;
        // "listening " is ten characters, and the port follows. It has to be read from the output
        // because --serve 0 leaves the choice to the system, which lets test runs go on side by
        // side.
        port_ = std::stoi(ready.substr(10));
    }
    std::vector<std::string> links() {
        std::vector<std::string> out;
        if (DIR* directory = ::opendir(dosdevices_.c_str())) {
            while (const dirent* entry = ::readdir(directory))
                if (entry->d_name[0] != '.') out.push_back(entry->d_name);
            ::closedir(directory);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Members are built in the order they are declared: the folder must exist and prefix_ be set
    // before sim_ starts with it. They are destroyed in reverse, so the server is stopped first.
    std::string prefix_ = scratch_prefix();
    std::string dosdevices_ = prefix_ + "/dosdevices";
    sim_process sim_{{"--serve", "0", "--wine-prefix", prefix_}};
    int port_ = 0;
};

TEST_F(sim_serve, serves_the_user_running_it_and_no_other) {
    serve_client mine(port_);
    EXPECT_EQ(mine.line(), "ok \\\\.\\COM10");
    mine.send("mode\n");
    EXPECT_EQ(mine.line(), "ok firmware");
    // The checks above run for every user; only the rest needs the right to change identity.
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";

    // Another user's connection: no controller, no COM port, not a byte back.
    const pid_t other = ::fork();
    // The child reports through exit codes because a GoogleTest failure recorded here would be
    // lost with the process. It must leave by _exit: returning would run the fixture's destructor
    // and end the parent's server.
    if (other == 0) {
        // The group goes first, since after setuid the process no longer has the right to change
        // it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
        ::send(socket, "alias com1\n", 11, MSG_NOSIGNAL);
        pollfd entry{socket, POLLIN, 0};
        if (::poll(&entry, 1, 10000) <= 0) ::_exit(12);
        char byte = 0;
        ::_exit(::recv(socket, &byte, 1, 0) <= 0 ? 0 : 13);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no other user, 11 no connection, 12 neither an answer nor the end, "
                                         "13 an answer";
    // The foreign connection asked for an alias, and neither that nor a port of its own may have
    // left a link.
    EXPECT_EQ(links(), std::vector<std::string>{"com10"});
    mine.send("mode\n");
    EXPECT_EQ(mine.line(), "ok firmware") << "the user's own connection goes on";
}

TEST_F(sim_serve, serves_the_user_running_it_over_ipv6_too) {
    // The server sees this client at an IPv4-mapped IPv6 address and must still recognise the user
    // behind it.
    serve_client mine(port_, true);
    EXPECT_EQ(mine.line(), "ok \\\\.\\COM10");
    mine.send("mode\n");
    EXPECT_EQ(mine.line(), "ok firmware");
}

TEST_F(sim_serve, keeps_at_most_64_connections_open) {
    // Held through pointers because serve_client can be neither copied nor moved. They stay open
    // to the end of the test, taking COM10 to COM73.
    std::vector<std::unique_ptr<serve_client>> open;
    for (int i = 0; i < 64; ++i) {
        open.push_back(std::make_unique<serve_client>(port_));
        ASSERT_EQ(open.back()->line(), "ok \\\\.\\COM" + std::to_string(10 + i));
    }
    serve_client one_more(port_);
    EXPECT_EQ(one_more.line(), "error 64 connections are open already");
    // The empty line alone could be a timeout; ended() confirms that the server closed the
    // connection after the refusal.
    EXPECT_EQ(one_more.line(), "");
    EXPECT_TRUE(one_more.ended());
    EXPECT_EQ(links().size(), 64u);

    // A connection that ends gives its place back before its port's link goes.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is set before the connection is closed, so the removal of the link cannot happen
    // unseen.
    ASSERT_GE(::inotify_add_watch(watch, dosdevices_.c_str(), IN_DELETE), 0);
    open.front()->close();
    bool gone = false;
    while (!gone) {
        pollfd entry{watch, POLLIN, 0};
        ASSERT_GT(::poll(&entry, 1, 10000), 0) << "the link of the closed connection stays";
        // The kernel writes records of varying length into this buffer, and the alignment makes it
        // valid to read them as inotify_event.
        alignas(inotify_event) char events[4096];
        const ssize_t n = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->len && std::string(event->name) == "com10") gone = true;
            // Each record is a header followed by len bytes of name with padding, so the next one
            // starts after both. The loop goes through them all, as one read may return several.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    // Once the link is gone the place is free too, so this connection cannot be turned away for
    // being early. It gets the freed COM10 again.
    serve_client again(port_);
    EXPECT_EQ(again.line(), "ok \\\\.\\COM10");
}

TEST_F(sim_serve, ends_a_connection_whose_line_passes_the_bound) {
    serve_client flooding(port_);
    ASSERT_EQ(flooding.line(), "ok \\\\.\\COM10");
    // There is no newline at the end: the refusal must come from the length alone, without waiting
    // for the line to finish.
    flooding.send(std::string(65537, 'x'));
    EXPECT_EQ(flooding.line(), "error line longer than 65536 bytes");
    EXPECT_EQ(flooding.line(), "");
    EXPECT_TRUE(flooding.ended());
    serve_client next(port_);
    // The comparison stops at "COM1" because the first connection's port may or may not have been
    // given back by now, so COM10 and COM11 are both right.
    EXPECT_EQ(next.line().rfind("ok \\\\.\\COM1", 0), 0u) << "the server goes on";
}

}  // namespace
}  // namespace dcaxis::test
