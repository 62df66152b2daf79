// What the library costs next to the wire. Every figure is a ratio against a
// baseline measured in the same run, against the same pty and the same
// responder, and is printed beside its target; the program exits non-zero when
// a target is missed.
//
//   exchange cost   one exchange through the library against a bare loop doing
//                   the same system calls by hand (flush, write, wait, read),
//                   both talking to the in-process virtual controller, which
//                   answers at once. Wall time and this thread's CPU time.
//   scale           status reads per second with 8 and 32 controllers served
//                   at once from as many threads, against one controller alone
//                   (the in-process controllers, each on a thread of its own):
//                   the machine-wide lock serialises every exchange, so the
//                   throughput stays that of one port.
//   line rate       status reads per second from a paced `dcaxis-sim --pace`
//                   against what 115200 baud allows for its 4 + 28 bytes.
//   firmware        a paced update of a realistic image against the least the
//                   protocol allows: its prescribed waits plus the wire time of
//                   every frame and reply.
//   turns           8 programs of 8 threads each looping command_stop, each
//                   program on a controller of its own: the longest any one
//                   call waited, against the mean call of the same run (and
//                   the same figure with one thread per program beside it).
//   resident size   the library's pages in memory once it is loaded and used.
//   control lines   the simulator's control lines at their bound (64 KiB),
//                   handed over in 1 KiB pieces, against the same lines a
//                   piece per line: each byte is searched for the line feed
//                   once, however many pieces a line spans (a search from the
//                   line's start at each piece costs 9 to 13 times as much).
//   remote          status reads through ser2net and a socat pty on loopback
//                   (a controller on another machine) against a twin
//                   controller's own pty: what the tunnel adds per exchange.
//                   For the record only, no target: the network sets it.
//
// Usage: dcaxis_bench [--quick] [--sim PATH] [benchmark flags...]
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "dcaxis.h"
#include "sim/line_buffer.h"
#include "sim/virtual_controller.h"

namespace {

using namespace dcaxis::bench;

constexpr double byte_time_s = 11.0 / 115200.0;  // start bit, 8 data bits, 2 stop bits

std::vector<std::unique_ptr<dcaxis::sim::virtual_controller>>& controllers() {
    static std::vector<std::unique_ptr<dcaxis::sim::virtual_controller>> list;
    return list;
}

dcaxis::sim::virtual_controller& controller(std::size_t index) {
    while (controllers().size() <= index) controllers().push_back(std::make_unique<dcaxis::sim::virtual_controller>());
    return *controllers()[index];
}

// ---- exchange cost ----------------------------------------------------------------

void bare_stop(benchmark::State& state) {
    bare_port port(controller(0).path());
    uint8_t reply[4];
    for (auto _ : state)
        if (!port.exchange("stop", 4, reply, sizeof reply)) state.SkipWithError("bare exchange failed");
}

void bare_status(benchmark::State& state) {
    bare_port port(controller(0).path());
    for (auto _ : state)
        if (!port.read_status()) state.SkipWithError("bare exchange failed");
}

template <typename Call>
void through_library(benchmark::State& state, std::size_t index, Call call) {
    const int32_t device = open_raw_device(controller(index).path().c_str());
    if (device == DCAXIS_NO_DEVICE) {
        state.SkipWithError("cannot open the port");
        return;
    }
    for (auto _ : state)
        if (call(device) != DCAXIS_OK) state.SkipWithError("command failed");
    close_device(device);
}

int32_t read_status(int32_t device) {
    status_t status;
    return get_status(device, &status);
}

void library_stop(benchmark::State& state) { through_library(state, 0, command_stop); }
void library_status(benchmark::State& state) { through_library(state, 0, read_status); }

// Status reads per second with `threads` threads, each reading the status of
// its own controller for about `seconds`.
double status_rate(std::size_t threads, double seconds) {
    std::vector<int32_t> devices;
    for (std::size_t i = 0; i < threads; ++i) devices.push_back(open_raw_device(controller(i).path().c_str()));
    const double rate =
        calls_per_second(threads, seconds, [&](std::size_t i) { return read_status(devices[i]) == DCAXIS_OK; });
    for (const int32_t device : devices) close_device(device);
    return rate;
}

// ---- the report ---------------------------------------------------------------------

struct measured {
    std::vector<double> real, cpu;
};

// Collects every repetition, so that the ratios compare medians.
class collecting_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            measured& m = results[run.run_name.str()];
            m.real.push_back(run.GetAdjustedRealTime());
            m.cpu.push_back(run.GetAdjustedCPUTime());
        }
    }
    std::map<std::string, measured> results;
};

struct figure {
    std::string name;
    double value;
    double target;
    bool at_most;  // the value must not exceed the target (else: reach it)
    std::string unit;
    std::string baseline;

    // A figure without a target (NaN) is there to be read, and always met.
    bool informational() const { return std::isnan(target); }
    bool met() const {
        return informational() || (std::isfinite(value) && (at_most ? value <= target : value >= target));
    }
};

std::vector<figure> figures;

void add_ratio(const std::string& name, double value, double target, bool at_most, const std::string& baseline) {
    figures.push_back({name, value, target, at_most, "x", baseline});
}

void line_rate(const std::string& simulator, double seconds) {
    simulator_process sim(simulator, {"--pace"}, 1);
    int32_t device = sim.path().empty() ? DCAXIS_NO_DEVICE : open_raw_device(sim.path().c_str());
    if (device == DCAXIS_NO_DEVICE) {
        std::fprintf(stderr, "line rate: no paced simulator at %s\n", simulator.c_str());
        add_ratio("line rate: status reads / wire limit", NAN, 0.97, false, "115200 baud");
        return;
    }
    const double wire_limit = 1.0 / ((4 + 24) * byte_time_s);  // "gets" and its 24-byte reply
    // The bare loop on the same paced controller, in turns with the library:
    // what the ptys' wake-ups cost both of them, which no library can save.
    auto rate_of = [seconds](auto&& read_once) -> double {
        int reads = 0;
        const auto start = steady::now();
        while (seconds_between(start, steady::now()) < seconds / 6) {
            if (!read_once()) return NAN;
            ++reads;
        }
        return reads / seconds_between(start, steady::now());
    };
    std::vector<double> library, bare;
    for (int round = 0; round < 3; ++round) {
        library.push_back(rate_of([device] { return read_status(device) == DCAXIS_OK; }));
        close_device(device);
        {
            bare_port port(sim.path());
            bare.push_back(rate_of([&] { return port.ok() && port.read_status(); }));
        }
        device = open_raw_device(sim.path().c_str());
    }
    close_device(device);
    const double rate = median(library), bare_rate = median(bare);
    std::printf("line rate: %.1f status reads/s through the library, %.1f by the bare loop, wire limit %.1f/s\n",
                rate, bare_rate, wire_limit);
    add_ratio("line rate: status reads / wire limit", rate / wire_limit, 0.97, false, "28 bytes at 115200 baud");
    add_ratio("line rate: library / bare loop, paced", rate / bare_rate, 0.97, false, "bare loop, same paced pty");
}

// A realistic image: `sections` sections of `lines_per_section` lines of 16
// bytes each, in TI-TXT notation.
std::string firmware_image(int sections, int lines_per_section) {
    std::string image;
    char hex[4];
    for (int section = 0; section < sections; ++section) {
        char address[16];
        std::snprintf(address, sizeof address, "@%08X\r\n", 0x4000u + section * 0x4000u);
        image += address;
        for (int line = 0; line < lines_per_section; ++line) {
            for (int i = 0; i < 16; ++i) {
                std::snprintf(hex, sizeof hex, "%02X", (line * 16 + i + section) & 0xFF);
                image += hex;
                image += i == 15 ? "\r\n" : " ";
            }
        }
    }
    return image + "q\r\n";
}

// The least the protocol allows for `image`: 50 ms after the reset and 500 ms
// after each section, and every byte of every frame and reply on the wire.
double least_update_time(const std::string& image) {
    constexpr double after_reset_s = 0.050, after_section_s = 0.500;
    constexpr int frame_overhead = 6, reply = 6;  // word, length, CRC; the acknowledgement
    double wire_bytes = 4;                         // the reset frame, unanswered
    double waits = after_reset_s;
    wire_bytes += frame_overhead + reply;  // connect
    std::istringstream lines(image);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line[0] == 'q') break;
        wire_bytes += frame_overhead + line.size() + reply;
        if (line[0] == '@') waits += after_section_s;
    }
    wire_bytes += frame_overhead + reply;  // disconnect
    return waits + wire_bytes * byte_time_s;
}

void firmware_update(const std::string& simulator, bool quick) {
    const std::string image = firmware_image(3, quick ? 200 : 1000);
    simulator_process sim(simulator, {"--pace"}, 1);
    const int32_t device = sim.path().empty() ? DCAXIS_NO_DEVICE : open_raw_device(sim.path().c_str());
    if (device == DCAXIS_NO_DEVICE) {
        add_ratio("firmware update / least the protocol allows", NAN, 1.03, true, "waits + wire time");
        return;
    }
    const auto start = steady::now();
    const int32_t result = command_update_firmware(device, image.data(), static_cast<int32_t>(image.size()));
    const double took = seconds_between(start, steady::now());
    close_device(device);
    const double least = least_update_time(image);
    std::printf("firmware update: %zu bytes of image in %.2f s, least %.2f s\n", image.size(), took, least);
    add_ratio("firmware update / least the protocol allows", result == DCAXIS_OK ? took / least : NAN, 1.03, true,
              "waits + wire time");
}

// ---- a controller on another machine ------------------------------------------------

// A program in a process of its own, killed when it goes: SIGKILL, not
// SIGTERM, which ser2net loses when it comes while ser2net starts (the wait
// for it would then never end); the links and files are removed after.
class helper_process {
public:
    explicit helper_process(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~helper_process() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// A TCP port on loopback that nobody listens on right now.
int free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// Median time of one status read on `device` over `reads` reads, in seconds.
double status_read_time(int32_t device, int reads) {
    std::vector<double> times;
    for (int i = 0; i < reads; ++i) {
        const auto start = steady::now();
        if (read_status(device) != DCAXIS_OK) return NAN;
        times.push_back(seconds_between(start, steady::now()));
    }
    return median(times);
}

void remote_latency(bool quick) {
    const char* name = "remote: status via ser2net + socat / own pty";
    // Controllers of their own: ser2net holds the tunnelled one's pty open and
    // reads every byte from it, so the direct reads go to a twin.
    dcaxis::sim::virtual_controller& target = controller(controllers().size());
    dcaxis::sim::virtual_controller& twin = controller(controllers().size());
    const int port = free_tcp_port();
    char dir_template[] = "/tmp/dcaxis-bench-XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (port == 0 || dir == nullptr) {
        figures.push_back({name, NAN, NAN, true, "x", "no loopback port"});
        return;
    }
    const std::string config = std::string(dir) + "/ser2net.yaml", link = std::string(dir) + "/dcaxis0";
    // The configuration the README gives for a lab, on this port and pty.
    std::ifstream given(DCAXIS_SER2NET_CONFIG);
    std::stringstream text;
    text << given.rdbuf();
    std::string yaml = text.str();
    auto replace = [&yaml](const std::string& from, const std::string& to) {
        const std::size_t at = yaml.find(from);
        if (at == std::string::npos) return false;
        yaml.replace(at, from.size(), to);
        return true;
    };
    if (!replace("accepter: tcp,7001", "accepter: tcp,127.0.0.1," + std::to_string(port)) ||
        !replace("/dev/dcaxis-SERIAL", target.path())) {
        figures.push_back({name, NAN, NAN, true, "x", "no accepter and device in " DCAXIS_SER2NET_CONFIG});
        return;
    }
    std::ofstream(config) << yaml;
    int32_t device = DCAXIS_NO_DEVICE;
    {
        helper_process ser2net({"ser2net", "-n", "-u", "-c", config});
        helper_process socat({"socat", "tcp:127.0.0.1:" + std::to_string(port) + ",retry=100,interval=0.05",
                              "pty,raw,echo=0,link=" + link});
        // socat makes the pty once it is connected; the first answered read
        // says that the whole tunnel is up.
        const auto give_up = steady::now() + std::chrono::seconds(10);
        while (ser2net.started() && socat.started() && steady::now() < give_up) {
            if (device == DCAXIS_NO_DEVICE && ::access(link.c_str(), F_OK) == 0)
                device = open_raw_device(link.c_str());
            if (device != DCAXIS_NO_DEVICE && read_status(device) == DCAXIS_OK) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const int reads = quick ? 200 : 1000;
        if (device != DCAXIS_NO_DEVICE) {
            const int32_t own = open_raw_device(twin.path().c_str());
            // Taken in turns, so that both sides see the same machine.
            std::vector<double> remote, direct;
            for (int round = 0; round < 5; ++round) {
                remote.push_back(status_read_time(device, reads / 5));
                direct.push_back(status_read_time(own, reads / 5));
            }
            close_device(own);
            close_device(device);
            const double through = median(remote), alone = median(direct);
            std::printf("remote: %.1f us per status read through ser2net and socat, %.1f us on the pty itself: "
                        "%.1f us added\n",
                        through * 1e6, alone * 1e6, (through - alone) * 1e6);
            figures.push_back({name, through / alone, NAN, true, "x", "a twin controller's own pty"});
            figures.push_back({"remote: latency added per exchange", (through - alone) * 1e6, NAN, true, "us",
                               "on loopback"});
        } else {
            std::fprintf(stderr, "remote: no tunnel (are ser2net and socat installed?)\n");
            figures.push_back({name, NAN, NAN, true, "x", "ser2net or socat missing"});
        }
    }
    ::unlink(link.c_str());
    ::unlink(config.c_str());
    ::rmdir(dir);
}

// ---- turns ---------------------------------------------------------------------------

struct turns_result {
    double worst_us = NAN, mean_us = NAN;
};

// `programs` load helpers with `threads` threads each, all at once.
turns_result take_turns(int programs, int threads, double seconds) {
#ifndef DCAXIS_LOAD_HELPER
    (void)programs, (void)threads, (void)seconds;
    return {};  // built without the tests and their helpers
#else
    std::vector<FILE*> running;
    for (int p = 0; p < programs; ++p) {
        const std::string command = std::string(DCAXIS_LOAD_HELPER) + " turns " +
                                    controller(static_cast<std::size_t>(p)).path() + " " + std::to_string(threads) +
                                    " " + std::to_string(seconds) + " 2>/dev/null";
        running.push_back(::popen(command.c_str(), "r"));
    }
    turns_result result{0, 0};
    for (FILE* program : running) {
        long calls = 0, fewest = 0;
        double worst = NAN, mean = NAN;
        if (program == nullptr || std::fscanf(program, "ok %ld %ld %lf %lf", &calls, &fewest, &worst, &mean) != 4)
            result.worst_us = NAN;
        result.worst_us = std::max(result.worst_us, worst);
        result.mean_us += mean / programs;
        if (program != nullptr) ::pclose(program);
    }
    return result;
#endif
}

void turns(bool quick) {
    const double seconds = quick ? 1.0 : 4.0;
    const turns_result many = take_turns(8, 8, seconds), single = take_turns(8, 1, seconds);
    std::printf("turns: worst wait %.0f us (mean %.0f us) with 8 programs x 8 threads, %.0f us (mean %.0f us) "
                "with 8 x 1\n",
                many.worst_us, many.mean_us, single.worst_us, single.mean_us);
    figures.push_back({"turns: worst wait, 8 programs x 8 threads", many.worst_us, NAN, true, "us",
                       "command_stop looped, one controller each"});
    add_ratio("turns: worst wait / mean call, 8 x 8 threads", many.worst_us / many.mean_us, NAN, true,
              "the mean call of the same run");
    add_ratio("turns: worst wait / mean call, 8 x 1 thread", single.worst_us / single.mean_us, NAN, true,
              "the mean call of the same run");
}

// ---- resident size -----------------------------------------------------------------------

double library_resident_kib() {
    std::ifstream maps("/proc/self/smaps");
    std::string line;
    bool in_library = false;
    double kib = 0;
    while (std::getline(maps, line)) {
        if (line.find('-') != std::string::npos && line.find(' ') != std::string::npos &&
            std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(':') > line.find(' ')) {
            in_library = line.find("libdcaxis.so") != std::string::npos;
        } else if (in_library && line.rfind("Rss:", 0) == 0) {
            kib += std::atof(line.c_str() + 4);
        }
    }
    return kib;
}

}  // namespace

// ---- the simulator's control lines ---------------------------------------------------

// Seconds to take 4 MiB of control lines of the longest length (64 KiB) out
// of a stream handed over in pieces of `piece` bytes (the median of 9 rounds).
double control_lines_time(std::size_t piece) {
    using dcaxis::sim::line_buffer;
    std::string stream;
    while (stream.size() < (std::size_t{4} << 20)) stream += std::string(line_buffer::max_line - 1, 'x') + "\n";
    const std::size_t expected = stream.size() / line_buffer::max_line;
    std::vector<double> times;
    for (int round = 0; round < 9; ++round) {
        line_buffer buffer;
        std::string line;
        std::size_t lines = 0;
        const auto start = steady::now();
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            buffer.append(stream.data() + at, std::min(piece, stream.size() - at));
            while (buffer.next(line) == line_buffer::taken::line) ++lines;
        }
        times.push_back(seconds_between(start, steady::now()));
        if (lines != expected) return NAN;
    }
    return median(times);
}

int main(int argc, char** argv) {
    const bool quick = has_flag(argc, argv, "--quick");
    const std::string simulator = simulator_program(argc, argv, DCAXIS_SIM_PROGRAM);
    // Our own flags out of the way of the benchmark library's.
    std::vector<char*> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) continue;
        if (std::strcmp(argv[i], "--sim") == 0) {
            ++i;
            continue;
        }
        args.push_back(argv[i]);
    }
    // Repetitions interleaved at random, so that a slow moment of the machine
    // does not land on one side of a ratio only.
    std::string repetitions = std::string("--benchmark_repetitions=") + (quick ? "3" : "9");
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string min_time = std::string("--benchmark_min_time=") + (quick ? "0.05" : "0.2");
    args.insert(args.begin() + 1, {repetitions.data(), interleave.data(), min_time.data()});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    for (std::size_t i = 0; i < 32; ++i) controller(i);
    benchmark::RegisterBenchmark("bare_stop", bare_stop)->UseRealTime();
    benchmark::RegisterBenchmark("library_stop", library_stop)->UseRealTime();
    benchmark::RegisterBenchmark("bare_status", bare_status)->UseRealTime();
    benchmark::RegisterBenchmark("library_status", library_status)->UseRealTime();
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto& r = reporter.results;
    auto ratio = [&](const char* library, const char* bare, bool cpu) -> double {
        const auto a = r.find(library), b = r.find(bare);
        if (a == r.end() || b == r.end()) return NAN;
        return cpu ? median(a->second.cpu) / median(b->second.cpu) : median(a->second.real) / median(b->second.real);
    };
    add_ratio("exchange cost, stop, wall time", ratio("library_stop/real_time", "bare_stop/real_time", false), 1.05,
              true, "bare loop, same pty and responder");
    add_ratio("exchange cost, stop, CPU time", ratio("library_stop/real_time", "bare_stop/real_time", true), 1.05,
              true, "bare loop, same pty and responder");
    add_ratio("exchange cost, status, wall time", ratio("library_status/real_time", "bare_status/real_time", false),
              1.05, true, "bare loop, same pty and responder");
    add_ratio("exchange cost, status, CPU time", ratio("library_status/real_time", "bare_status/real_time", true),
              1.05, true, "bare loop, same pty and responder");
    // One controller alone, measured between the others and again at the end,
    // so that the ratios do not ride on a drift of the machine.
    const double scale_seconds = quick ? 0.5 : 2.0;
    std::vector<double> alone{status_rate(1, scale_seconds)};
    const double with_8 = status_rate(8, scale_seconds);
    alone.push_back(status_rate(1, scale_seconds));
    const double with_32 = status_rate(32, scale_seconds);
    alone.push_back(status_rate(1, scale_seconds));
    const double one = median(alone);
    std::printf("scale: %.0f status reads/s with 1 controller, %.0f with 8, %.0f with 32\n", one, with_8, with_32);
    add_ratio("scale: 8 controllers, 8 threads", with_8 / one, 0.90, false, "status reads/s of 1 controller");
    add_ratio("scale: 32 controllers, 32 threads", with_32 / one, 0.90, false, "status reads/s of 1 controller");

    add_ratio("control lines of 64 KiB, 1 KiB pieces", control_lines_time(1024) / control_lines_time(64 * 1024),
              2.0, true, "the same lines, a piece per line");

    line_rate(simulator, quick ? 1.0 : 3.0);
    firmware_update(simulator, quick);
    remote_latency(quick);
    turns(quick);

    const double resident = library_resident_kib();
    figures.push_back({"library resident size", resident, 256, true, "KiB", "pages of libdcaxis.so mapped in"});

    std::printf("\n%-46s %10s %8s  %-6s %s\n", "figure", "value", "target", "", "against");
    bool all_met = true;
    for (const figure& f : figures) {
        char target[32] = "-";
        if (!f.informational()) std::snprintf(target, sizeof target, "%s%.2f", f.at_most ? "<=" : ">=", f.target);
        const char* unit = f.unit == "x" ? "x" : f.unit == "KiB" ? "K" : "u";
        std::printf("%-46s %9.3f%s %8s  %-6s %s\n", f.name.c_str(), f.value, unit, target,
                    f.informational() ? "" : f.met() ? "met" : "MISSED", f.baseline.c_str());
        all_met = all_met && f.met();
    }
    return all_met ? 0 : 1;
}
