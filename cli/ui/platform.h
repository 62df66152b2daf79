// What the panel needs of its host beyond the standard library and cpp-httplib.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace dcaxis::ui {

// Reserves the host's request to end (SIGTERM on POSIX) for
// termination_requested; called before the server starts its threads, so
// none of them takes the request with its default action.
void reserve_termination();

// Waits up to 100 ms for the host's request to end; true once it came. Ctrl-C
// is counted by the tool and reaches the panel through its context.
bool termination_requested();

// This machine's name and, where the resolver knows it, its full name; none
// when the name does not resolve.
std::vector<std::string> machine_names();

// This machine's addresses in numeric form (IPv6 without brackets), loopback's
// among them; link-local IPv6 addresses are left out, as a browser cannot
// name them in an address without their zone.
std::vector<std::string> machine_addresses();

// Writes `contents` to a new file `name` in a new folder only this user can
// reach, the file readable by this user alone; its path, empty on failure.
std::string write_private_file(const std::string& name, const std::string& contents);

// Removes a file of write_private_file and its folder.
void remove_private_file(const std::string& path);

// Hands the file to the user's browser (the program that opens .html files).
// When none takes it, `failed` is called with why (on POSIX from a thread of
// its own, once the opener has ended), so that the user hears it from the
// panel rather than from the opener alone.
void open_in_browser(const std::string& file, std::function<void(const std::string& why)> failed);

}  // namespace dcaxis::ui
