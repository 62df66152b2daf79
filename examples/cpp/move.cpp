// Moves the axis to a position and waits until the move has ended.
// usage: move PORT POSITION
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "controller.hpp"

int main(int argc, char** argv) try {
    if (argc != 3) {
        std::cerr << "usage: move PORT POSITION\n";
        return 1;
    }
    const auto target = static_cast<int32_t>(std::stol(argv[2], nullptr, 0));
    example::controller controller(argv[1]);
    // command_move returns once the controller has taken the command; the status
    // record tells when the axis is there: status3 is the position, status4 the speed.
    example::check("command_move", command_move(controller.handle(), target));
    std::cout << "moving to " << target << "\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        status_t status;
        example::check("get_status", get_status(controller.handle(), &status));
        if (status.status3 == target && status.status4 == 0) {
            std::cout << "stopped at " << status.status3 << "\n";
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    command_stop(controller.handle());
    std::cerr << "the move did not end in time\n";
    return 2;
} catch (const std::exception& failure) {
    std::cerr << failure.what() << "\n";
    return 2;
}
