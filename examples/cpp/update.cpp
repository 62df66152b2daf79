// Writes a firmware image (TI-TXT text) to the controller through its boot loader.
// usage: update PORT IMAGE
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "controller.hpp"

int main(int argc, char** argv) try {
    if (argc != 3) {
        std::cerr << "usage: update PORT IMAGE\n";
        return 1;
    }
    std::ifstream file(argv[2], std::ios::binary);
    if (!file) {
        std::cerr << "cannot read " << argv[2] << "\n";
        return 1;
    }
    const std::string image{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    example::controller controller(argv[1]);
    // Every other call of the library waits while this runs: 500 ms per section and more.
    example::check("command_update_firmware", command_update_firmware(controller.handle(), image.data(),
                                                                      static_cast<int32_t>(image.size())));
    std::cout << "firmware written from " << argv[2] << "\n";
    uint8_t present = 0;
    example::check("has_firmware", has_firmware(controller.handle(), &present));
    std::cout << "firmware present: " << (present ? "yes" : "no") << "\n";
    return present ? 0 : 2;
} catch (const std::exception& failure) {
    std::cerr << failure.what() << "\n";
    return 2;
}
