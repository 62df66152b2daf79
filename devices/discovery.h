// Discovery's two passes over the host's device set, apart from where the
// devices, the probe and the memory come from: the exported functions run
// them over the platform's listing, tests over a listing that changes between
// the passes or an allocation that fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace dcaxis {

// Room of the acceptance table: one call lists at most this many ports.
constexpr std::size_t max_listed_ports = 256;

class discovery_host {
public:
    // Takes a snapshot of the device set; false when the host cannot list it.
    virtual bool open_set() = 0;
    // The port name of the device at `index` of the snapshot, as
    // platform::device_port_name gives it.
    virtual platform::port_name_result port_name(uint32_t index, char* name, std::size_t capacity) = 0;
    virtual void close_set() = 0;
    // Whether a controller of this make answers at `path`, the port named
    // `port_name`.
    virtual bool probe(const char* port_name, const char* path) = 0;
    // A block that std::free gives back, or null.
    virtual void* allocate(std::size_t size) = 0;
    // The ports the search path names beyond the device set, as open_set
    // found them: each path once, none that the device set lists too.
    virtual const std::vector<std::string>& searched_paths() const {
        static const std::vector<std::string> none;
        return none;
    }

protected:
    ~discovery_host() = default;
};

// The whole of enumerate_devices but the lock and the checks of its pointers:
// the result, and the outputs written as the exported function describes.
int32_t enumerate_ports(discovery_host& host, int32_t* count, char*** list, bool probe);

// enumerate_ports over the host's own listing and probe.
int32_t enumerate_host_ports(int32_t* count, char*** list, bool probe);
// The name of the variable that holds the search path, and the search path
// in force: the one set_port_search_path set, else the variable's.
constexpr char port_search_variable[] = "DCAXIS_PORT_PATH";
std::string port_search_path();
// Sets the process's search path (null: the variable's again).
void set_port_search_path(const char* search_path);
// The port paths the search path in force names, each once, in its order.
std::vector<std::string> searched_port_paths();

// Whether discovery may send a probe to the port at `path`: not when it
// carries the host's console, where the request would land.
bool port_may_be_probed(const char* path);

// Gives back a list that enumerate_ports handed over (null is accepted).
void free_port_list(int32_t count, char** list);

}  // namespace dcaxis
