// A host whose serial devices a test chooses: while a fake_host lives,
// discovery lists its devices and no others. Here it is a tree in a temporary
// directory (sys/class/tty/NAME/device links, dev/NAME leading to a virtual
// controller's pty) that the listing is pointed at; on Windows it would be
// devices registered in the test prefix with COM ports mapped to ptys.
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
    // here, a device without a "PortName" on Windows).
    void add_device_without_port(const std::string& name);
    // The device path discovery lists for `port_name`.
    std::string path_of(const std::string& port_name) const;

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

// Device names of this host's own form, for tests that run on either host.
struct sample_names {
    // Names of serial ports, in the order the host lists them (added in this
    // order on Windows, sorted by name here): "ttyACM0"..., "COM1", "com5"...
    std::vector<std::string> serial;
    // Names the host lists that are not of a serial port's form ("ttyS",
    // "COM", "LPT1").
    std::vector<std::string> not_serial;
    // A name for add_device_without_port (of a port's form, so only the missing
    // port keeps it out of the list).
    std::string without_port;
    // The serial port name with number `number` ("ttyUSB7", "COM7").
    std::string numbered(int number) const;
};
const sample_names& host_names();

}  // namespace dcaxis::test
