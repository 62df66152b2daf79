// Finding the controller a command is meant for: by its port path, by its
// serial number among the controllers discovery finds, or the only one there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/core/records.h"

namespace dcaxis::cli {

// One port of a listing, with what its controller says about itself.
struct port_entry {
    std::string path;
    bool answers = false;  // a controller of this make answered the probe
    bool identified = false;  // and gave its serial number and firmware version
    identity id;
};

// The core's discovery. Without probing, the host's serial ports by name alone:
// none is opened (a kernel console among them is left in peace). With it,
// the ports where a controller of this make answers, each with its serial
// number and firmware version over a raw open; a port that does not answer
// costs the probe's short time-outs.
std::vector<port_entry> list_ports(bool probe);

enum class selection_outcome { found, no_device, several };

struct device_selection {
    selection_outcome outcome = selection_outcome::no_device;
    std::string path;                  // when found
    std::vector<std::string> matches;  // when several: every matching path
    std::string message;               // for a person, when not found
};

// `path` given: that path, as it is (whether a controller answers there is the
// open's business). `serial` given: the probed controllers whose serial number
// it is. Neither: the only probed controller. Discovery lists ports by the
// host's own rules (Linux: ttys with a backing device; Windows: COM ports).
device_selection select_device(const std::optional<std::string>& path, const std::optional<int32_t>& serial);

}  // namespace dcaxis::cli
