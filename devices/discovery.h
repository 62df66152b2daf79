// Discovery's two passes over the host's device set, apart from where the
// devices, the probe and the memory come from: the exported functions run
// them over the platform's listing, tests over a listing that changes between
// the passes or an allocation that fails.
#pragma once

#include <cstddef>
#include <cstdint>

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

protected:
    ~discovery_host() = default;
};

// The whole of enumerate_devices but the lock and the checks of its pointers:
// the result, and the outputs written as the exported function describes.
int32_t enumerate_ports(discovery_host& host, int32_t* count, char*** list, bool probe);

// enumerate_ports over the host's own listing and probe.
int32_t enumerate_host_ports(int32_t* count, char*** list, bool probe);
// Gives back a list that enumerate_ports handed over (null is accepted).
void free_port_list(int32_t count, char** list);

}  // namespace dcaxis
