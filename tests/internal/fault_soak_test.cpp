// A soak of random faults from the virtual controller on every kind of call:
// each call's result must be the one its fault calls for, within the time the
// fault can cost, and the process's descriptors and heap must not grow over
// the run. The controllers run in a dcaxis-sim process of their own, so that
// only the library and this test count in the heap. The port is opened with
// the probe's time-outs (100 ms per byte) to keep silent replies cheap; those
// are drawn sparingly all the same.
//
// DCAXIS_SOAK_SECONDS sets the length of the run (default 45 s, 15 s in the
// sanitizer build, where the heap is the sanitizer's to watch).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "dcaxis.h"
#include "link/exchange.h"
#include "tests/support/open_handles.h"
#include "tests/support/stderr_capture.h"

extern char** environ;

namespace dcaxis::test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool heap_is_measurable = false;
constexpr int default_seconds = 15;
#else
constexpr bool heap_is_measurable = true;
constexpr int default_seconds = 45;
#endif

constexpr int controllers_per_simulator = 8;
constexpr double interval_ms = probe_timeout_ms;
// Scheduling, the lock and the pty's own hand-over, on a busy machine.
constexpr double slack_ms = 300;

// dcaxis-sim with its control language over its standard input and output.
class simulator_process {
public:
    simulator_process() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string count = std::to_string(controllers_per_simulator);
        char* argv[] = {const_cast<char*>(DCAXIS_SIM_PROGRAM), const_cast<char*>("--count"),
                        const_cast<char*>(count.c_str()), nullptr};
        if (::posix_spawn(&pid_, DCAXIS_SIM_PROGRAM, &actions, nullptr, argv, environ) != 0) {
            ADD_FAILURE() << "cannot start " << DCAXIS_SIM_PROGRAM;
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        for (int i = 0; i < controllers_per_simulator; ++i) {
            const std::string line = read_line();
            const auto path = line.rfind(' ');
            paths_[i] = path == std::string::npos ? std::string() : line.substr(path + 1);
        }
    }
    ~simulator_process() {
        ::close(in_);  // the end of its input ends it
        ::close(out_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    simulator_process(const simulator_process&) = delete;
    simulator_process& operator=(const simulator_process&) = delete;

    const std::string& path(int controller) const { return paths_[controller]; }

    std::string control(int controller, const std::string& command) {
        const std::string line = std::to_string(controller) + " " + command + "\n";
        if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "error write";
        return read_line();
    }

private:
    std::string read_line() {
        for (;;) {
            const auto end = buffered_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            char chunk[256];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return "error the simulator went away";
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string paths_[controllers_per_simulator];
    std::string buffered_;
};

// How the call's faulted reply is judged: a record, an echo, the presence
// reply, or a boot loader acknowledgement.
enum class reply_kind { record, echo, presence, acknowledgement };

struct soak_call {
    const char* name;
    reply_kind kind;
    std::size_t reply;  // bytes of the reply the fault hits
    std::function<int32_t(int32_t, std::string&)> call;  // the second argument receives what is wrong, if anything
};

const char update_image[] = "q\n";

const soak_call calls[] = {
    {"get_status", reply_kind::record, 24,
     [](int32_t d, std::string& wrong) {
         status_t s{};
         const int32_t r = get_status(d, &s);
         if (r == DCAXIS_OK && s.state != 2) wrong = "state " + std::to_string(s.state);
         return r;
     }},
    {"get_pid_settings", reply_kind::record, 48,
     [](int32_t d, std::string& wrong) {
         pid_settings_t s{};
         const int32_t r = get_pid_settings(d, &s);
         if (r == DCAXIS_OK && (s.setting1 != 300 || s.setting21 != 64)) wrong = "pid settings";
         return r;
     }},
    {"get_calibration_coeffs", reply_kind::record, 86,
     [](int32_t d, std::string& wrong) {
         calibration_coeffs_t c{};
         const int32_t r = get_calibration_coeffs(d, &c);
         if (r == DCAXIS_OK && (c.coeffs_a[1] != -12 || c.coeffs_b[0] != 2048)) wrong = "coefficients";
         return r;
     }},
    {"get_analog_data", reply_kind::record, 54,
     [](int32_t d, std::string&) {
         analog_data_t a{};
         return get_analog_data(d, &a);
     }},
    {"set_engine_settings", reply_kind::echo, 4,
     [](int32_t d, std::string&) {
         const engine_settings_t s{1200, 800, 500, 3000, -150, 10, -5};
         return set_engine_settings(d, &s);
     }},
    {"set_home_settings", reply_kind::echo, 4, [](int32_t d, std::string&) { return set_home_settings(d, -200, 50, 1000, 3); }},
    {"set_pwm_freq", reply_kind::echo, 4, [](int32_t d, std::string&) { return set_pwm_freq(d, 20000); }},
    {"command_stop", reply_kind::echo, 4, [](int32_t d, std::string&) { return command_stop(d); }},
    {"command_move", reply_kind::echo, 4, [](int32_t d, std::string&) { return command_move(d, 1500); }},
    {"command_zero", reply_kind::echo, 4, [](int32_t d, std::string&) { return command_zero(d); }},
    {"get_device_information", reply_kind::record, 20,
     [](int32_t d, std::string& wrong) {
         char manufacturer[5], short_text[3], long_text[9];
         const int32_t r = get_device_information(d, manufacturer, short_text, long_text);
         if (r == DCAXIS_OK && std::string(manufacturer) + short_text + long_text != "QOVR01DCAX0001")
             wrong = "identity";
         return r;
     }},
    {"get_serial_number", reply_kind::record, 10,
     [](int32_t d, std::string& wrong) {
         int32_t serial = 0;
         const int32_t r = get_serial_number(d, &serial);
         if (r == DCAXIS_OK && serial != 20261222) wrong = "serial " + std::to_string(serial);
         return r;
     }},
    {"get_firmware_version", reply_kind::record, 10,
     [](int32_t d, std::string& wrong) {
         int32_t major = 0, minor = 0, release = 0;
         const int32_t r = get_firmware_version(d, &major, &minor, &release);
         if (r == DCAXIS_OK && (major != 1 || minor != 4 || release != 7)) wrong = "version";
         return r;
     }},
    {"set_serial_number", reply_kind::echo, 4, [](int32_t d, std::string&) { return set_serial_number(d, 7, 8); }},
    {"has_firmware", reply_kind::presence, 8,
     [](int32_t d, std::string& wrong) {
         uint8_t present = 0x55;
         const int32_t r = has_firmware(d, &present);
         if (r == DCAXIS_OK && present > 1) wrong = "flag";
         return r;
     }},
    {"command_update_firmware", reply_kind::acknowledgement, 6,
     [](int32_t d, std::string&) { return command_update_firmware(d, update_image, 2); }},
    {"write_key", reply_kind::acknowledgement, 6, [](int32_t d, std::string&) { return write_key(d, 0xC0FFEE); }},
};

struct drawn_fault {
    std::string text;  // in the control language
    int32_t (*result)(reply_kind);
    double bound_ms;  // what the faulted reply may cost at most
};

int32_t whole(reply_kind) { return DCAXIS_OK; }
int32_t wrong_echo(reply_kind kind) {
    return kind == reply_kind::record || kind == reply_kind::echo ? DCAXIS_FAILED : DCAXIS_BAD_DATA;
}
int32_t wrong_case(reply_kind kind) {
    return kind == reply_kind::record || kind == reply_kind::echo ? DCAXIS_FAILED : DCAXIS_OK;
}
int32_t bad_crc(reply_kind kind) { return kind == reply_kind::echo ? DCAXIS_OK : DCAXIS_BAD_DATA; }
// Silence and a cut reply leave the echo's place zero, the boot loader's words too.
int32_t short_reply(reply_kind kind) { return wrong_echo(kind); }
int32_t lost(reply_kind) { return DCAXIS_DEVICE_LOST; }

// Faults that cost a time-out are drawn about one call in sixty.
drawn_fault draw_fault(std::mt19937& random, std::size_t reply) {
    const int pick = std::uniform_int_distribution<int>(0, 999)(random);
    const double n = static_cast<double>(reply);
    if (pick < 300) return {"none", whole, 0};
    if (pick < 450) return {"wrong-echo", wrong_echo, 0};
    if (pick < 600) return {"wrong-case", wrong_case, 0};
    if (pick < 750) return {"bad-crc", bad_crc, 0};
    if (pick < 980) {
        // Up to four pieces no further apart than a fifth of an interval: the
        // reply arrives whole.
        const std::size_t least = std::max<std::size_t>(1, (reply + 3) / 4);
        const std::size_t piece = std::uniform_int_distribution<std::size_t>(least, reply)(random);
        const int pause = std::uniform_int_distribution<int>(1, 20)(random);
        const double pieces = static_cast<double>((reply + piece - 1) / piece);
        return {"split " + std::to_string(piece) + " " + std::to_string(pause), whole, (pieces - 1) * pause};
    }
    if (pick < 990) {
        // The first read ends an interval after the last byte; the read for the
        // rest waits its whole total.
        const std::size_t sent = std::uniform_int_distribution<std::size_t>(1, reply - 1)(random);
        return {"partial " + std::to_string(sent), short_reply, (1 + n - static_cast<double>(sent)) * interval_ms};
    }
    if (pick < 997) return {"silence", short_reply, n * interval_ms};
    return {"hang-up", lost, 0};
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int soak_seconds() {
    const char* text = std::getenv("DCAXIS_SOAK_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : default_seconds;
}

std::size_t heap_in_use() { return heap_is_measurable ? mallinfo2().uordblks : 0; }

TEST(fault_soak, every_result_and_its_time_hold_and_nothing_grows) {
    const int seconds = soak_seconds();
    std::mt19937 random(std::random_device{}());
    const auto seed = random();
    random.seed(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    stderr_capture log;  // thousands of failure lines, none of them for the test's output
    auto simulator = std::make_unique<simulator_process>();
    int controller = 0;
    int32_t device = open_port(simulator->path(controller).c_str(), probe_timeout_ms);
    ASSERT_NE(device, DCAXIS_NO_DEVICE);

    // The controller is handed back to its firmware after every boot loader call.
    const auto back_to_firmware = [&] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(command_update_firmware(device, update_image, 2), DCAXIS_OK);
        EXPECT_LT(elapsed_ms(start), 50 + slack_ms);
    };

    long made = 0, failures = 0;
    std::size_t handles_at_start = 0, heap_at_start = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end && failures < 20) {
        if (made == 50) {  // after every path has had its first run
            handles_at_start = open_handle_count();
            heap_at_start = heap_in_use();
        }
        if (made % 200 == 0) simulator->control(controller, "clear");

        const soak_call& c = calls[std::uniform_int_distribution<std::size_t>(0, std::size(calls) - 1)(random)];
        const drawn_fault fault = draw_fault(random, c.reply);
        // A boot loader session's fault goes to its connect or to its disconnect.
        const bool at_disconnect = std::string(c.name) == "command_update_firmware" && random() % 2;
        const std::string queued = (at_disconnect ? "fault-on disconnect " : "fault ") + fault.text;
        ASSERT_EQ(simulator->control(controller, queued), "ok") << queued;

        std::string wrong;
        const auto start = std::chrono::steady_clock::now();
        const int32_t result = c.call(device, wrong);
        const double took = elapsed_ms(start);
        ++made;
        const int32_t expected = fault.result(c.kind);
        const double bound = fault.bound_ms + slack_ms + (c.kind == reply_kind::acknowledgement ? 50 : 0);
        const bool right = result == expected && wrong.empty() && took < bound;
        EXPECT_TRUE(right) << c.name << " with " << queued << ": " << result << " (expected " << expected << ") in "
                           << took << " ms (bound " << bound << " ms) " << wrong;
        if (!right) ++failures;

        if (result == DCAXIS_DEVICE_LOST) {
            // The line is gone for good: the next controller, and a new simulator when all are used.
            EXPECT_EQ(close_device(device), DCAXIS_OK);
            if (++controller == controllers_per_simulator) {
                simulator = std::make_unique<simulator_process>();
                controller = 0;
            }
            device = open_port(simulator->path(controller).c_str(), probe_timeout_ms);
            ASSERT_NE(device, DCAXIS_NO_DEVICE);
        } else if (c.kind == reply_kind::acknowledgement) {
            back_to_firmware();
        }
    }
    EXPECT_EQ(close_device(device), DCAXIS_OK);
    // The last controller's port is closed again, as it was open at the start.
    device = open_port(simulator->path(controller).c_str(), probe_timeout_ms);
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    ASSERT_GT(made, 50) << "too short a run to compare";
    EXPECT_EQ(open_handle_count(), handles_at_start) << "descriptors after " << made << " calls";
    if (heap_is_measurable) EXPECT_LT(heap_in_use(), heap_at_start + 4096) << "heap after " << made << " calls";
    close_device(device);
    std::printf("%ld calls in %d s, %d descriptors, heap %+ld bytes\n", made, seconds,
                static_cast<int>(handles_at_start), static_cast<long>(heap_in_use()) - static_cast<long>(heap_at_start));
}

}  // namespace
}  // namespace dcaxis::test
