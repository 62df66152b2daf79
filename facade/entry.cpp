// What the library of the 50 functions does when it is loaded and unloaded,
// and in a forked child: set up, close and hand over the machine-wide lock
// (link/lock.cpp). The core alone does nothing then; it is linked without
// this file.
#include "link/lock.h"
#include "platform/platform.h"

namespace dcaxis::platform {

const entry_points library_entry{on_library_load, on_library_unload, on_fork_in_child};

}  // namespace dcaxis::platform
