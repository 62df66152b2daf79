// Loading and unloading the shared object run the library's entry points, as
// a Windows DLL's entry point does on process attach and detach. Linked only
// into the library that defines them.
#include "platform/platform.h"

namespace dcaxis::platform {
namespace {

__attribute__((constructor)) void library_loaded() { library_entry.load(); }
__attribute__((destructor)) void library_unloaded() { library_entry.unload(); }

}  // namespace
}  // namespace dcaxis::platform
