// Finding the host's serial ports that may have a controller behind them.
// The first pass judges every port (probing it if asked) into the acceptance
// table; the second walks the device set again and copies the paths of the
// accepted ones, so that the array can be allocated at its exact size.
#include "devices/discovery.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "devices/connection.h"
#include "include/dcaxis.h"
#include "link/lock.h"

namespace dcaxis {
namespace {

constexpr std::size_t name_capacity = 256;
// A Windows path adds four characters to the name; a test's fake root adds more.
constexpr std::size_t path_capacity = 512;
// Each path's block is at least this much longer than the port name, so that
// a client may rely on the same room whichever host built the path.
constexpr std::size_t path_block_extra = 10;

enum class device_kind { end_of_set, not_listed, serial_port };

struct port_reading {
    char name[name_capacity];
    char path[path_capacity];
};

// Both passes judge every device by this one function, so that they treat
// the same devices alike.
device_kind read_device(discovery_host& host, uint32_t index, port_reading& port) {
    switch (host.port_name(index, port.name, sizeof port.name)) {
    case platform::port_name_result::end_of_set:
        return device_kind::end_of_set;
    case platform::port_name_result::no_name:
        return device_kind::not_listed;
    case platform::port_name_result::name:
        break;
    }
    if (!platform::port_name_qualifies(port.name)) return device_kind::not_listed;
    if (platform::device_path_for(port.name, port.path, sizeof port.path) < 0) return device_kind::not_listed;
    return device_kind::serial_port;
}

class device_set_hold {
public:
    explicit device_set_hold(discovery_host& host) : host_(host) {}
    ~device_set_hold() { host_.close_set(); }
    device_set_hold(const device_set_hold&) = delete;
    device_set_hold& operator=(const device_set_hold&) = delete;

private:
    discovery_host& host_;
};

// The client's list while it is being built: everything in it is freed again
// unless it is handed over complete.
class path_list {
public:
    path_list(discovery_host& host, int32_t capacity)
        : host_(host), paths_(static_cast<char**>(host.allocate(sizeof(char*) * static_cast<std::size_t>(capacity)))) {}
    ~path_list() {
        if (!paths_) return;
        for (int32_t i = 0; i < filled_; ++i) std::free(paths_[i]);
        std::free(paths_);
    }
    path_list(const path_list&) = delete;
    path_list& operator=(const path_list&) = delete;

    bool allocated() const { return paths_ != nullptr; }
    int32_t size() const { return filled_; }

    bool add(const port_reading& port) {
        const std::size_t path_size = std::strlen(port.path) + 1;
        const std::size_t block_size = std::max(std::strlen(port.name) + path_block_extra, path_size);
        char* block = static_cast<char*>(host_.allocate(block_size));
        if (!block) return false;
        std::memcpy(block, port.path, path_size);
        paths_[filled_++] = block;
        return true;
    }

    char** hand_over() { return std::exchange(paths_, nullptr); }

private:
    discovery_host& host_;
    char** paths_;
    int32_t filled_ = 0;
};

// A searched port is judged as a listed one, its path as it was given.
device_kind read_searched(const std::string& path, port_reading& port) {
    if (path.size() + 1 > sizeof port.path || path.size() + 1 > sizeof port.name) return device_kind::not_listed;
    std::memcpy(port.path, path.c_str(), path.size() + 1);
    std::memcpy(port.name, path.c_str(), path.size() + 1);
    return device_kind::serial_port;
}

// The last part of a path, which a console's port would be named by.
const char* last_part(const char* path) {
    const char* part = path;
    for (const char* c = path; *c; ++c)
        if (*c == '/' || *c == '\\') part = c + 1;
    return part;
}

std::mutex search_path_mutex;
std::optional<std::string> program_search_path;  // under search_path_mutex

class platform_host final : public discovery_host {
public:
    bool open_set() override {
        set_ = platform::device_set_open();
        try {
            searched_ = searched_port_paths();
            leave_out_listed_ports();
        } catch (const std::bad_alloc&) {
            searched_.clear();
        }
        // A host that cannot list its devices still has the searched ports.
        return set_ != nullptr || !searched_.empty();
    }
    const std::vector<std::string>& searched_paths() const override { return searched_; }
    platform::port_name_result port_name(uint32_t index, char* name, std::size_t capacity) override {
        if (!set_) return platform::port_name_result::end_of_set;
        return platform::device_port_name(set_, index, name, capacity);
    }
    void close_set() override {
        if (set_) platform::device_set_close(set_);
    }
    // The console's port is never probed: the request would land on the console.
    bool probe(const char* port_name, const char* path) override {
        return !platform::port_is_console(last_part(port_name)) && probe_port(path);
    }
    void* allocate(std::size_t size) override { return std::malloc(size); }

private:
    void leave_out_listed_ports() {
        port_reading port;
        for (uint32_t index = 0; !searched_.empty(); ++index) {
            const device_kind kind = read_device(*this, index, port);
            if (kind == device_kind::end_of_set) break;
            if (kind != device_kind::serial_port) continue;
            searched_.erase(std::remove(searched_.begin(), searched_.end(), std::string(port.path)), searched_.end());
        }
    }

    platform::device_set* set_ = nullptr;
    std::vector<std::string> searched_;
};

}  // namespace

int32_t enumerate_host_ports(int32_t* count, char*** list, bool probe) {
    platform_host host;
    return enumerate_ports(host, count, list, probe);
}

bool port_may_be_probed(const char* path) { return !platform::port_is_console(last_part(path)); }

std::string port_search_path() {
    {
        const std::lock_guard<std::mutex> guard(search_path_mutex);
        if (program_search_path) return *program_search_path;
    }
    const char* variable = std::getenv(port_search_variable);
    return variable ? variable : "";
}

void set_port_search_path(const char* search_path) {
    const std::lock_guard<std::mutex> guard(search_path_mutex);
    if (search_path) program_search_path = search_path;
    else program_search_path.reset();
}

std::vector<std::string> searched_port_paths() {
    const std::string search_path = port_search_path();
    std::vector<std::string> paths;
    for (std::size_t start = 0; start <= search_path.size();) {
        std::size_t end = search_path.find(platform::search_path_separator, start);
        if (end == std::string::npos) end = search_path.size();
        platform::add_search_entry_ports(search_path.substr(start, end - start).c_str(), paths);
        start = end + 1;
    }
    // Each once, where it first came.
    std::vector<std::string> distinct;
    for (std::string& path : paths)
        if (std::find(distinct.begin(), distinct.end(), path) == distinct.end()) distinct.push_back(std::move(path));
    return distinct;
}

void free_port_list(int32_t count, char** list) {
    if (!list) return;
    for (int32_t i = 0; i < count; ++i) std::free(list[i]);
    std::free(list);
}

int32_t enumerate_ports(discovery_host& host, int32_t* count, char*** list, bool probe) {
    if (!host.open_set()) return DCAXIS_FAILED;
    const device_set_hold set_hold(host);

    // Ports beyond the table's room are not looked at, in either pass.
    bool accepted[max_listed_ports];
    std::size_t entries = 0;
    int32_t accepted_count = 0;
    port_reading port;
    for (uint32_t index = 0; entries < max_listed_ports; ++index) {
        const device_kind kind = read_device(host, index, port);
        if (kind == device_kind::end_of_set) break;
        if (kind == device_kind::not_listed) continue;
        accepted[entries] = !probe || host.probe(port.name, port.path);
        if (accepted[entries]) ++accepted_count;
        ++entries;
    }
    const std::vector<std::string>& searched = host.searched_paths();
    const std::size_t listed_entries = entries;
    for (const std::string& path : searched) {
        if (entries >= max_listed_ports) break;
        if (read_searched(path, port) != device_kind::serial_port) continue;
        accepted[entries] = !probe || host.probe(port.name, port.path);
        if (accepted[entries]) ++accepted_count;
        ++entries;
    }

    *count = 0;
    *list = nullptr;
    if (accepted_count == 0) return DCAXIS_FAILED;
    path_list paths(host, accepted_count);
    if (!paths.allocated()) return DCAXIS_FAILED;

    // Each entry of the table is used once at most, so the list can never
    // outgrow the array, even if the host's set changed since the first pass:
    // the entries then go to the ports in the order now met, ports beyond the
    // recorded entries are not listed, and fewer ports make a shorter list.
    // The count delivered is always that of the paths filled.
    std::size_t entry = 0;
    for (uint32_t index = 0; entry < listed_entries; ++index) {
        const device_kind kind = read_device(host, index, port);
        if (kind == device_kind::end_of_set) break;
        if (kind == device_kind::not_listed) continue;
        if (!accepted[entry++]) continue;
        if (!paths.add(port)) return DCAXIS_FAILED;
    }
    // The searched ports are a snapshot of open_set's, the same in both passes.
    entry = listed_entries;
    for (const std::string& path : searched) {
        if (entry >= entries) break;
        if (read_searched(path, port) != device_kind::serial_port) continue;
        if (!accepted[entry++]) continue;
        if (!paths.add(port)) return DCAXIS_FAILED;
    }
    if (paths.size() == 0) return DCAXIS_FAILED;
    *count = paths.size();
    *list = paths.hand_over();
    return DCAXIS_OK;
}

}  // namespace dcaxis
