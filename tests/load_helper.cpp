// Many threads of one program driving controllers through the library at
// once, for the load tests of the system-wide lock:
//   load_helper PATHS THREADS COUNT
// PATHS is a comma-separated list of ports, each opened once; thread t sends
// COUNT mixed commands to port t % (number of ports). Every command must
// succeed and every reading be right, which an exchange that another call
// interleaved with would not be. Prints "ok GOOD" once all threads are done.
#include <atomic>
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

}  // namespace

int main(int argc, char** argv) {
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
