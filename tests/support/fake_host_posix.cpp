// The fake host as a sysfs-like tree in a temporary directory.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/posix/device_list.h"
#include "tests/support/fake_host.h"

namespace dcaxis::test {

namespace fs = std::filesystem;

struct fake_host::impl {
    fs::path root;
    fs::path tty_class() const { return root / "sys" / "class" / "tty"; }
};

fake_host::fake_host() : impl_(std::make_unique<impl>()) {
    // mkdtemp replaces the six X's in place, so the pattern must be a writable string and holds
    // the real directory name afterwards.
    std::string pattern = (fs::temp_directory_path() / "dcaxis-host-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    impl_->root = pattern;
    fs::create_directories(impl_->tty_class());
    fs::create_directories(impl_->root / "sys" / "devices");
    fs::create_directories(impl_->root / "dev");
    // Done last, so that the listing never looks at a half-built tree.
    platform::set_device_root(impl_->root.c_str());
}

fake_host::~fake_host() {
    // The listing is turned away from the tree before the tree is deleted.
    platform::set_device_root("");
    // The overload with an error code does not throw; an exception leaving a destructor would end
    // the test program.
    std::error_code ignored;
    fs::remove_all(impl_->root, ignored);
}

void fake_host::add_port(const std::string& port_name) {
    const fs::path entry = impl_->tty_class() / port_name;
    fs::create_directories(entry);
    // As in sysfs: the tty's "device" link names the hardware behind it.
    fs::create_directories(impl_->root / "sys" / "devices" / port_name);
    // The target is resolved from the link's own directory: three steps up from sys/class/tty/NAME
    // is sys, then devices/NAME. Adding the same name twice throws, because the link already
    // exists.
    fs::create_symlink("../../../devices/" + port_name, entry / "device");
}

void fake_host::add_port(const std::string& port_name, controller_session& controller) {
    add_port(port_name);
    // This link is what makes the port open; without it the path from path_of does not exist.
    fs::create_symlink(controller.path(), impl_->root / "dev" / port_name);
}

void fake_host::add_device_without_port(const std::string& name) {
    fs::create_directories(impl_->tty_class() / name);
}

std::string fake_host::path_of(const std::string& port_name) const {
    return (impl_->root / "dev" / port_name).string();
}

void fake_host::set_active_console(const std::string& contents) {
    // A tty without a backing device, as in sysfs: never listed itself.
    add_device_without_port("console");
    // The temporary stream closes at the end of the statement, so the contents are in the file
    // before the call returns.
    std::ofstream(impl_->tty_class() / "console" / "active") << contents;
}

std::string sample_names::numbered(int number) const { return "ttyUSB" + std::to_string(number); }

const sample_names& host_names() {
    // ttyUSB2 stands before ttyUSB10: the expected order compares numbers by value, while a plain
    // text sort would swap the two.
    static const sample_names names{
        {"ttyACM0", "ttyS1", "ttyS2", "ttyUSB2", "ttyUSB10"},
        {"ttyS", "ttyUSB1a"},
        "tty7",
    };
    return names;
}

}  // namespace dcaxis::test
