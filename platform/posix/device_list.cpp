// Listing the host's serial ports from sysfs: every entry of /sys/class/tty
// that has a backing device (a USB or ACM adapter, a UART). Virtual consoles
// and ptys have none and are left out. The port name is the tty's name and
// its path /dev/ followed by it.
#include "platform/posix/device_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace dcaxis::platform {

struct device_set {
    std::vector<std::string> names;
};

namespace {

std::string& device_root() {
    static std::string root;
    return root;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Names in the order a person expects, numbers compared as numbers: ttyS2
// before ttyS10. Names equal by that rule (ttyS1, ttyS01) fall back to the
// plain order, so the order is total and every listing of one set agrees.
bool natural_less(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            std::size_t end_a = i, end_b = j;
            while (end_a < a.size() && is_digit(a[end_a])) ++end_a;
            while (end_b < b.size() && is_digit(b[end_b])) ++end_b;
            while (i + 1 < end_a && a[i] == '0') ++i;
            while (j + 1 < end_b && b[j] == '0') ++j;
            const std::string_view number_a(a.data() + i, end_a - i), number_b(b.data() + j, end_b - j);
            if (number_a.size() != number_b.size()) return number_a.size() < number_b.size();
            if (number_a != number_b) return number_a < number_b;
            i = end_a;
            j = end_b;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    if ((i < a.size()) != (j < b.size())) return j < b.size();
    return a < b;
}

struct directory_closer {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

}  // namespace

void set_device_root(const char* root) { device_root() = root ? root : ""; }

device_set* device_set_open() {
    const std::string tty_class = device_root() + "/sys/class/tty";
    const std::unique_ptr<DIR, directory_closer> directory(::opendir(tty_class.c_str()));
    if (!directory) return nullptr;
    try {
        auto set = std::make_unique<device_set>();
        const int directory_fd = ::dirfd(directory.get());
        while (const dirent* entry = ::readdir(directory.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            // The link itself is enough: it names the device behind the tty.
            struct stat device_link{};
            if (::fstatat(directory_fd, (name + "/device").c_str(), &device_link, AT_SYMLINK_NOFOLLOW) != 0) continue;
            set->names.push_back(name);
        }
        std::sort(set->names.begin(), set->names.end(), natural_less);
        return set.release();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}

port_name_result device_port_name(device_set* set, uint32_t index, char* name, std::size_t capacity) {
    if (index >= set->names.size()) return port_name_result::end_of_set;
    const std::string& found = set->names[index];
    if (found.size() + 1 > capacity) return port_name_result::no_name;
    std::memcpy(name, found.c_str(), found.size() + 1);
    return port_name_result::name;
}

void device_set_close(device_set* set) { delete set; }

int device_path_for(const char* port_name, char* path, std::size_t capacity) {
    const int length = std::snprintf(path, capacity, "%s/dev/%s", device_root().c_str(), port_name);
    if (length < 0 || static_cast<std::size_t>(length) >= capacity) return -1;
    return length;
}

// The names the kernel gives serial ports: letters, then the unit number.
bool port_name_qualifies(const char* port_name) {
    std::size_t letters = 0;
    while (is_letter(port_name[letters])) ++letters;
    if (letters == 0) return false;
    const char* digits = port_name + letters;
    if (*digits == '\0') return false;
    for (; *digits; ++digits)
        if (!is_digit(*digits)) return false;
    return true;
}

const char search_path_separator = ':';

void add_search_entry_ports(const char* entry, std::vector<std::string>& paths) {
    if (!entry || *entry == '\0') return;
    const std::unique_ptr<DIR, directory_closer> directory(::opendir(entry));
    if (!directory) {
        struct stat target{};
        if (::stat(entry, &target) == 0 && S_ISCHR(target.st_mode)) paths.emplace_back(entry);
        return;
    }
    // A folder of links that a test or a udev rule keeps, one per controller:
    // a link whose pty has gone (a virtual controller that hung up) leads to
    // nothing and is left out, as an unplugged adapter leaves the sysfs list.
    std::vector<std::string> names;
    const int directory_fd = ::dirfd(directory.get());
    while (const dirent* found = ::readdir(directory.get())) {
        const std::string name = found->d_name;
        if (name.empty() || name[0] == '.') continue;
        struct stat target{};
        if (::fstatat(directory_fd, name.c_str(), &target, 0) != 0 || !S_ISCHR(target.st_mode)) continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end(), natural_less);
    std::string folder = entry;
    if (folder.back() != '/') folder += '/';
    for (const std::string& name : names) paths.push_back(folder + name);
}

bool port_is_console(const char* port_name) {
    // The kernel lists its console ttys there, separated by spaces ("tty0 ttyS0").
    const std::string active = device_root() + "/sys/class/tty/console/active";
    const int fd = ::open(active.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0) return false;
    text[length] = '\0';
    const std::string_view wanted(port_name);
    for (const char* word = text; *word;) {
        const std::size_t size = std::strcspn(word, " \t\n");
        if (size > 0 && std::string_view(word, size) == wanted) return true;
        word += size;
        word += std::strspn(word, " \t\n");
    }
    return false;
}

}  // namespace dcaxis::platform
