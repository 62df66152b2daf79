/*
 * Turns a port path, a serial number or neither into one chosen controller, or into an outcome
 * with a message for a person. A given path goes straight through with no discovery; otherwise
 * select_device runs list_ports with probing and keeps the paths that match. Exactly one match
 * counts as found.
 */
#include "cli/core/device_select.h"

#include <dcaxis_core.hpp>

namespace dcaxis::cli {

std::vector<port_entry> list_ports(bool probe) {
    std::vector<port_entry> entries;
    for (const std::string& path : dcaxis::list_ports(probe)) {
        port_entry entry;
        entry.path = path;
        // Discovery with probing has already asked each port once; without
        // it, a port is only named, never opened.
        entry.answers = probe;
        if (entry.answers) {
            // Raw: listing sends no "init" to a controller that is not ready.
            dcaxis::controller device;
            // A failed open or read leaves identified false, yet the port stays in the listing
            // with answers set.
            if (device.open(path, true)) entry.identified = read_serial_and_firmware(device.get(), entry.id) == DCAXIS_DONE;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

device_selection select_device(const std::optional<std::string>& path, const std::optional<int32_t>& serial) {
    device_selection selection;
    // The path wins: with both given, the serial number is not looked at.
    if (path) {
        selection.outcome = selection_outcome::found;
        selection.path = *path;
        return selection;
    }
    for (const port_entry& entry : list_ports(true)) {
        // A port that answered but could not be identified never matches a serial number; with no
        // serial given it counts like the rest.
        if (serial && !(entry.identified && entry.id.serial_number == *serial)) continue;
        selection.matches.push_back(entry.path);
    }
    if (selection.matches.size() == 1) {
        selection.outcome = selection_outcome::found;
        selection.path = selection.matches.front();
        return selection;
    }
    if (selection.matches.empty()) {
        selection.outcome = selection_outcome::no_device;
        selection.message = serial ? "no controller with serial number " + std::to_string(*serial) + " found"
                                   : "no controller found (name its port with -d PATH)";
        return selection;
    }
    selection.outcome = selection_outcome::several;
    selection.message = std::to_string(selection.matches.size()) +
                        (serial ? " controllers have serial number " + std::to_string(*serial) + ":"
                                : " controllers found; choose one with -d PATH or -s SERIAL:");
    for (const std::string& match : selection.matches) selection.message += "\n  " + match;
    return selection;
}

}  // namespace dcaxis::cli
