// A host whose serial devices a test chooses: while a fake_host lives,
// discovery lists its devices and no others. On Linux it is a tree in a
// temporary directory (sys/class/tty/NAME/device links, dev/NAME leading to a
// virtual controller's pty) that the listing is pointed at, which only the
// internal tests can do. Under wine it is devices registered in the test
// prefix's registry, whose COM ports the simulator maps to its controllers'
// ptys (fake_host_win32.cpp); the prefix's own devices have no port name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/session.h"

namespace dcaxis::test {

class fake_host {
public:
    fake_host();  // no devices yet
    ~fake_host();
    fake_host(const fake_host&) = delete;
    fake_host& operator=(const fake_host&) = delete;

    // A serial device named `port_name` whose port leads nowhere: opening it fails.
    void add_port(const std::string& port_name);
    // A serial device whose port leads to the virtual controller of `controller`.
    void add_port(const std::string& port_name, controller_session& controller);
    // A device the host knows but that has no serial port (a virtual console
    // on Linux, a device without a "PortName" on Windows).
    void add_device_without_port(const std::string& name);
    // The device path discovery lists for `port_name`.
    std::string path_of(const std::string& port_name) const;
    // Linux only: the kernel's list of its console ttys, as
    // sys/class/tty/console/active holds it ("tty0 ttyS0\n").
    void set_active_console(const std::string& contents);

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

// Device names of this host's own form, for tests that run on either host.
struct sample_names {
    // Five names of serial ports, in the order the host lists them (added in
    // this order on Windows, sorted by name on Linux): "ttyACM0"...,
    // "COM1", "com5", "Com3"...
    std::vector<std::string> serial;
    // Names the host lists that are not of a serial port's form ("ttyS",
    // "COM", "LPT1", "COM1a").
    std::vector<std::string> not_serial;
    // A name for add_device_without_port (of a port's form, so only the missing
    // port keeps it out of the list).
    std::string without_port;
    // A run of serial port names, listed in the order of `number` ("ttyUSB7";
    // "COM1007", clear of the COM ports the simulator hands out).
    std::string numbered(int number) const;
};
const sample_names& host_names();

}  // namespace dcaxis::test
