// The fake host under wine: devices registered in the test prefix's registry
// as a USB serial driver leaves them (a ports-class instance key with the
// port's name in "Device Parameters"), and the ports' names given to the
// simulator's controllers, or to nothing, for the host's life.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tests/support/fake_host.h"

namespace dcaxis::test {
namespace {

constexpr const char* fake_devices = "System\\CurrentControlSet\\Enum\\ROOT\\DCAXIS_FAKE_PORT";
constexpr const char* ports_class = "{4D36E978-E325-11CE-BFC1-08002BE10318}";

void set_text(HKEY key, const char* name, const std::string& value) {
    const LSTATUS status = ::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                            static_cast<DWORD>(value.size() + 1));
    if (status != ERROR_SUCCESS) throw std::runtime_error("cannot set " + std::string(name) + ": " + std::to_string(status));
}

HKEY create_key(HKEY parent, const std::string& path) {
    HKEY key = nullptr;
    const LSTATUS status =
        ::RegCreateKeyExA(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) throw std::runtime_error("cannot create " + path + ": " + std::to_string(status));
    return key;
}

}  // namespace

struct fake_host::impl {
    int devices = 0;
    // Whose aliases lead nowhere: a connection to the simulator of its own.
    std::unique_ptr<controller_session> nowhere;
    // Wine's own definitions of the names this host took (COM1 for the
    // machine's first serial port, say), set aside while it lives.
    std::vector<std::pair<std::string, std::string>> set_aside;

    // The set-up interface lists instances in the order of their key names,
    // so numbered keys keep the order the devices were added in.
    void add_device(const std::string* port_name, const std::string& friendly_name) {
        char instance[16];
        std::snprintf(instance, sizeof instance, "%04d", devices++);
        const HKEY key = create_key(HKEY_LOCAL_MACHINE, std::string(fake_devices) + "\\" + instance);
        // Without a class the set-up interface does not list the device.
        set_text(key, "ClassGUID", ports_class);
        set_text(key, "FriendlyName", friendly_name);
        const HKEY parameters = create_key(key, "Device Parameters");
        if (port_name) set_text(parameters, "PortName", *port_name);
        ::RegCloseKey(parameters);
        ::RegCloseKey(key);
    }

    // A name wine defines in its device namespace is reached there when the
    // prefix's link for it leads nowhere; taken out, the link alone decides.
    void take_name(const std::string& port_name) {
        char targets[1024];
        if (::QueryDosDeviceA(port_name.c_str(), targets, sizeof targets) == 0) return;
        if (!::DefineDosDeviceA(DDD_REMOVE_DEFINITION | DDD_NO_BROADCAST_SYSTEM, port_name.c_str(), nullptr))
            throw std::runtime_error("cannot set aside wine's " + port_name + ": " + std::to_string(::GetLastError()));
        set_aside.emplace_back(port_name, targets);  // the first of the targets is the one in use
    }
};

fake_host::fake_host() : impl_(std::make_unique<impl>()) {
    // What an interrupted run left behind goes first.
    ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, fake_devices);
}

fake_host::~fake_host() {
    ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, fake_devices);
    impl_->nowhere.reset();  // the simulator puts back the links its aliases replaced
    for (auto it = impl_->set_aside.rbegin(); it != impl_->set_aside.rend(); ++it)
        ::DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_NO_BROADCAST_SYSTEM, it->first.c_str(), it->second.c_str());
}

void fake_host::add_port(const std::string& port_name) {
    impl_->take_name(port_name);
    if (!impl_->nowhere) impl_->nowhere = std::make_unique<controller_session>();
    impl_->nowhere->control("alias " + port_name + " nowhere");
    impl_->add_device(&port_name, "Fake serial device (" + port_name + ")");
}

void fake_host::add_port(const std::string& port_name, controller_session& controller) {
    impl_->take_name(port_name);
    controller.control("alias " + port_name);
    impl_->add_device(&port_name, "Fake serial device (" + port_name + ")");
}

void fake_host::add_device_without_port(const std::string& name) {
    impl_->add_device(nullptr, "Fake device (" + name + ")");
}

std::string fake_host::path_of(const std::string& port_name) const { return "\\\\.\\" + port_name; }

std::string sample_names::numbered(int number) const { return "COM" + std::to_string(1000 + number); }

const sample_names& host_names() {
    // Listed in this order, which is no order of their names; COM1 is the one
    // wine maps to the machine's first serial port. COM10 to COM199 are the
    // simulator's own, COM200 the tests' missing port.
    static const sample_names names{
        {"COM1", "com5", "Com3", "COM250", "cOM2"},
        {"COM", "LPT1", "COMX", "COM1a"},
        "COM9",
    };
    return names;
}

}  // namespace dcaxis::test
