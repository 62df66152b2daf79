// How long one exchange with the virtual controller takes through the
// library, against the same request and reply moved by hand over the same pty
// (plain write, poll and read) in the same run. The ratio is what the library
// adds: purging, time-out bookkeeping, framing and the system-wide lock.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "dcaxis.h"
#include "sim/virtual_controller.h"

namespace {

dcaxis::sim::virtual_controller& controller() {
    static dcaxis::sim::virtual_controller instance;
    return instance;
}

// A controller whose bytes go at the line's pace (dcaxis-sim --pace).
dcaxis::sim::virtual_controller& paced_controller() {
    static dcaxis::sim::virtual_controller instance(dcaxis::sim::controller_options{.paced = true});
    return instance;
}

// The hand-made round trip: "stop" out, four bytes back.
void raw_pty_round_trip(benchmark::State& state) {
    const int fd = ::open(controller().path().c_str(), O_RDWR | O_NOCTTY);
    termios raw{};
    ::tcgetattr(fd, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(fd, TCSANOW, &raw);
    uint8_t reply[4];
    for (auto _ : state) {
        if (::write(fd, "stop", 4) != 4) state.SkipWithError("write failed");
        std::size_t got = 0;
        while (got < sizeof reply) {
            pollfd entry{fd, POLLIN, 0};
            ::poll(&entry, 1, 1000);
            const ssize_t n = ::read(fd, reply + got, sizeof reply - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        benchmark::DoNotOptimize(reply);
    }
    ::close(fd);
}
BENCHMARK(raw_pty_round_trip)->UseRealTime();

template <typename Call>
void library_exchange(benchmark::State& state, Call call) {
    const int32_t device = open_raw_device(controller().path().c_str());
    for (auto _ : state)
        if (call(device) != DCAXIS_OK) state.SkipWithError("command failed");
    close_device(device);
}

void library_command_stop(benchmark::State& state) {
    library_exchange(state, [](int32_t device) { return command_stop(device); });
}
BENCHMARK(library_command_stop)->UseRealTime();

void library_command_move(benchmark::State& state) {
    library_exchange(state, [](int32_t device) { return command_move(device, 300); });
}
BENCHMARK(library_command_move)->UseRealTime();

void library_get_status(benchmark::State& state) {
    library_exchange(state, [](int32_t device) {
        status_t status;
        return get_status(device, &status);
    });
}
BENCHMARK(library_get_status)->UseRealTime();

// Status reads from the paced controller: by hand on the pty, and through the
// library. A status exchange is 4 + 24 bytes on the line, so the wire allows
// one every 28 byte times.
void paced_raw_status_round_trip(benchmark::State& state) {
    const int fd = ::open(paced_controller().path().c_str(), O_RDWR | O_NOCTTY);
    termios raw{};
    ::tcgetattr(fd, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(fd, TCSANOW, &raw);
    uint8_t reply[24];
    for (auto _ : state) {
        if (::write(fd, "gets", 4) != 4) state.SkipWithError("write failed");
        std::size_t got = 0;
        while (got < sizeof reply) {
            pollfd entry{fd, POLLIN, 0};
            ::poll(&entry, 1, 1000);
            const ssize_t n = ::read(fd, reply + got, sizeof reply - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        benchmark::DoNotOptimize(reply);
    }
    ::close(fd);
}
BENCHMARK(paced_raw_status_round_trip)->UseRealTime();

void paced_library_get_status(benchmark::State& state) {
    const int32_t device = open_raw_device(paced_controller().path().c_str());
    status_t status;
    for (auto _ : state)
        if (get_status(device, &status) != DCAXIS_OK) state.SkipWithError("command failed");
    close_device(device);
}
BENCHMARK(paced_library_get_status)->UseRealTime();

// Keeps each benchmark's mean real time for the ratio table.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (!run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    void print_ratios() const {
        const auto baseline = times_.find("raw_pty_round_trip/real_time");
        if (baseline == times_.end() || baseline->second <= 0) return;
        std::printf("\nper exchange, against the hand-made round trip on the same pty:\n");
        for (const auto& [name, time] : times_)
            if (name.rfind("paced_", 0) != 0)
                std::printf("  %-34s %10.1f us  x%.2f\n", name.c_str(), time / 1000.0, time / baseline->second);
        const double wire_ns =
            28.0 * std::chrono::duration<double, std::nano>(dcaxis::sim::byte_time).count();
        std::printf("\npaced status reads, against the wire limit of %.1f per second:\n", 1e9 / wire_ns);
        for (const char* name : {"paced_raw_status_round_trip/real_time", "paced_library_get_status/real_time"})
            if (const auto run = times_.find(name); run != times_.end() && run->second > 0)
                std::printf("  %-34s %10.1f per second  %.1f%% of the wire limit\n", name, 1e9 / run->second,
                            100.0 * wire_ns / run->second);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
