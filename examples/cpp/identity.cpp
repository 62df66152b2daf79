// Finds a controller and prints its identity and status.
// usage: identity [PORT]   (without PORT: the first port with a controller of this make)
#include <iostream>
#include <string>
#include <vector>

#include "controller.hpp"

// Prints a controller's identity and status, taking the port from the command line or from the
// first entry of a device search. The search copies the library's C list into owned strings and
// gives the list back before returning. main then opens that port through the owning controller
// object and turns each failed call into an exception.
static std::vector<std::string> controllers_present() {
    int32_t count = 0;
    char** list = nullptr;
    enumerate_devices(&count, &list, 1);  // 1: only ports where a controller of this make answers
    // An untouched count of 0 and null list give an empty vector.
    std::vector<std::string> paths(list, list + count);
    free_enumerate_devices(count, list);
    return paths;
}

// The handler belongs to the whole function, so the controller is already closed when it prints.
// Exit code 2 means a failed call, 3 that no port was found.
int main(int argc, char** argv) try {
    std::string port;
    if (argc > 1) {
        port = argv[1];
    } else {
        const auto present = controllers_present();
        if (present.empty()) {
            std::cerr << "no controller found\n";
            return 3;
        }
        port = present.front();
    }
    example::controller controller(port);
    char manufacturer[5], short_text[3], long_text[9];
    int32_t major, minor, release, serial;
    status_t status;
    example::check("get_device_information",
                   get_device_information(controller.handle(), manufacturer, short_text, long_text));
    example::check("get_firmware_version", get_firmware_version(controller.handle(), &major, &minor, &release));
    example::check("get_serial_number", get_serial_number(controller.handle(), &serial));
    example::check("get_status", get_status(controller.handle(), &status));
    std::cout << "controller " << port << "\n"
              << "manufacturer " << manufacturer << ", model " << short_text << " " << long_text << "\n"
              << "firmware " << major << "." << minor << "." << release << ", serial number " << serial << "\n"
              << "state " << status.state << ", position " << status.status3 << "\n";
    return 0;
} catch (const std::exception& failure) {
    std::cerr << failure.what() << "\n";
    return 2;
}
