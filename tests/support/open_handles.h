// How many handles the process holds, for checking that a call leaves no port
// open: descriptors in /proc/self/fd here, the process's handle count on
// Windows.
#pragma once

#include <cstddef>

namespace dcaxis::test {

std::size_t open_handle_count();

}  // namespace dcaxis::test
