// Many threads of one program driving controllers through the library at
// once, for the load tests of the system-wide lock:
//   load_helper PATHS THREADS COUNT
// PATHS is a comma-separated list of ports, each opened once; thread t sends
// COUNT mixed commands to port t % (number of ports). Every command must
// succeed and every reading be right, which an exchange that another call
// interleaved with would not be. Prints "ok GOOD" once all threads are done.
//   load_helper turns PATH THREADS SECONDS
// THREADS threads loop command_stop on PATH for SECONDS, all starting at
// once; prints "ok CALLS FEWEST WORST_US MEAN_US OVERTAKEN": all calls, the
// fewest any thread made, the longest and the mean time one call took, and
// the most calls of sibling threads that ended while one call waited (a
// thread that takes its turn in the order it came is overtaken only by
// those that came before it, at most THREADS - 1).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dcaxis.h"

namespace {

bool one_command(int32_t device, int thread, int i) {
    switch (i % 5) {
    case 0:
        return command_move(device, thread * 100000 + i) == DCAXIS_OK;
    case 1: {
        status_t status{};
        return get_status(device, &status) == DCAXIS_OK && status.reserved == 0;
    }
    case 2: {
        char manufacturer[5], short_text[3], long_text[9];
        return get_device_information(device, manufacturer, short_text, long_text) == DCAXIS_OK &&
               std::strcmp(manufacturer, "QOVR") == 0;
    }
    case 3: {
        int32_t major = -1, minor = -1, release = -1;
        return get_firmware_version(device, &major, &minor, &release) == DCAXIS_OK && major >= 0;
    }
    default:
        return command_stop(device) == DCAXIS_OK;
    }
}

int take_turns(const char* path, int threads, double seconds) {
    using clock = std::chrono::steady_clock;
    const int32_t device = open_raw_device(path);
    if (device == DCAXIS_NO_DEVICE) return 2;
    struct tally {
        long calls = 0;
        double worst = 0, total = 0;
        long overtaken = 0;
        bool failed = false;
    };
    std::atomic<long> ended{0};
    std::vector<tally> tallies(static_cast<std::size_t>(threads));
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            tally& mine = tallies[static_cast<std::size_t>(t)];
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            const auto end = clock::now() + std::chrono::duration<double>(seconds);
            for (auto start = clock::now(); start < end;) {
                const long ended_before = ended.load();
                mine.failed |= command_stop(device) != DCAXIS_OK;
                mine.overtaken = std::max(mine.overtaken, ended.load() - ended_before);
                ++ended;
                const auto done = clock::now();
                const double took = std::chrono::duration<double>(done - start).count();
                mine.worst = std::max(mine.worst, took);
                mine.total += took;
                ++mine.calls;
                start = done;
            }
        });
    for (auto& worker : workers) worker.join();
    close_device(device);
    long calls = 0, fewest = -1, overtaken = 0;
    double worst = 0, total = 0;
    for (const tally& t : tallies) {
        if (t.failed) return 3;
        calls += t.calls;
        fewest = fewest < 0 ? t.calls : std::min(fewest, t.calls);
        worst = std::max(worst, t.worst);
        total += t.total;
        overtaken = std::max(overtaken, t.overtaken);
    }
    std::printf("ok %ld %ld %.0f %.0f %ld\n", calls, fewest, worst * 1e6, calls ? total / calls * 1e6 : 0.0,
                overtaken);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "turns") == 0)
        return take_turns(argv[2], std::atoi(argv[3]), std::atof(argv[4]));
    if (argc < 4) return 1;
    std::vector<int32_t> devices;
    std::stringstream paths(argv[1]);
    for (std::string path; std::getline(paths, path, ',');) {
        const int32_t device = open_raw_device(path.c_str());
        if (device == DCAXIS_NO_DEVICE) return 2;
        devices.push_back(device);
    }
    const int threads = std::atoi(argv[2]), count = std::atoi(argv[3]);
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            const int32_t device = devices[static_cast<std::size_t>(t) % devices.size()];
            for (int i = 0; i < count; ++i)
                if (one_command(device, t, i + t))
                    ++good;
                else
                    std::fprintf(stderr, "thread %d command %d failed\n", t, i);
        });
    for (auto& worker : workers) worker.join();
    for (const int32_t device : devices) close_device(device);
    std::printf("ok %d\n", good.load());
    std::fflush(stdout);
    return 0;
}
