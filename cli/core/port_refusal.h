// Why a port could not be opened, in the words the tool and the panel share.
#pragma once

#include <dcaxis_core.h>

#include <cstdint>
#include <string>

namespace dcaxis::cli {

// What the system's code of a refused open says about the path: nothing
// there, something that is no serial port, a port another program holds, or
// a refusal that may be either of the last two (Windows' access denied).
enum class port_refusal { missing, not_a_port, busy, denied, other };
port_refusal port_refusal_kind(uint32_t system_code);

// Whether the path names no serial port at all (nothing there, or no port),
// as against one that exists and is refused for now.
inline bool names_no_port(port_refusal kind) { return kind == port_refusal::missing || kind == port_refusal::not_a_port; }

// The line for an open of `path` that failed with DCAXIS_PORT_ERROR:
// "no such device: ...", "PATH: no serial port there (Is a directory)", ...
std::string port_refusal_words(const std::string& path, const dcaxis_outcome& detail);

}  // namespace dcaxis::cli
