// dcaxis-sim: virtual controllers on pseudo-terminals, for working without
// hardware. Prints one line "controller N PATH" per controller, then reads
// control commands from standard input ("N COMMAND", or a bare command for
// controller 0) until end of input or "quit".
//
// With --serve PORT --wine-prefix DIR it serves controllers to Windows
// programs under wine instead, one per loopback connection (control_server.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/control_server.h"
#include "sim/virtual_controller.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: dcaxis-sim [--count N] [--state S]\n"
                 "  Starts N virtual controllers (default 1) in state S (default 2) and prints\n"
                 "  their port paths; then takes control commands on standard input.\n"
                 "       dcaxis-sim --serve PORT --wine-prefix DIR\n"
                 "  Serves one controller per connection to 127.0.0.1:PORT (0: any free port),\n"
                 "  each on a COM port of the wine prefix DIR, until standard input ends.\n");
}

}  // namespace

int main(int argc, char** argv) {
    int count = 1;
    int state = 2;
    int serve_port = -1;
    std::string wine_prefix;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--serve") == 0 && i + 1 < argc) {
            serve_port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--wine-prefix") == 0 && i + 1 < argc) {
            wine_prefix = argv[++i];
        } else if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--state") == 0 && i + 1 < argc) {
            state = std::atoi(argv[++i]);
        } else {
            usage();
            return 1;
        }
    }
    if (serve_port >= 0 || !wine_prefix.empty()) {
        if (serve_port < 0 || serve_port > 65535 || wine_prefix.empty()) {
            usage();
            return 1;
        }
        return dcaxis::sim::serve_controllers(serve_port, wine_prefix);
    }
    if (count < 1 || count > 64) {
        usage();
        return 1;
    }
    std::vector<std::unique_ptr<dcaxis::sim::virtual_controller>> controllers;
    try {
        for (int i = 0; i < count; ++i) {
            controllers.push_back(std::make_unique<dcaxis::sim::virtual_controller>());
            controllers.back()->engine().set_state(static_cast<uint8_t>(state));
            std::printf("controller %d %s\n", i, controllers.back()->path().c_str());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "dcaxis-sim: %s\n", error.what());
        return 2;
    }
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (line.empty()) continue;
        std::size_t index = 0;
        if (line[0] >= '0' && line[0] <= '9') {
            index = std::strtoul(line.c_str(), nullptr, 10);
            const std::size_t command = line.find_first_not_of("0123456789 ");
            line = command == std::string::npos ? std::string() : line.substr(command);
        }
        if (index >= controllers.size()) {
            std::printf("error no controller %zu\n", index);
        } else {
            std::printf("%s\n", controllers[index]->control(line).c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}
