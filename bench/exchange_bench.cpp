// How long one exchange with the virtual controller takes through the
// library, against the same request and reply moved by hand over the same pty
// (plain write, poll and read) in the same run. The ratio is what the library
// adds: purging, time-out bookkeeping, framing and the system-wide lock.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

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
            std::printf("  %-34s %10.1f us  x%.2f\n", name.c_str(), time / 1000.0, time / baseline->second);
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
