// Loading and unloading the shared object run the library's entry points, as
// a Windows DLL's entry point does on process attach and detach, and a fork
// runs its forked-child entry point in the child. Linked only into the
// library that defines them.
#include <pthread.h>

#include "platform/platform.h"

namespace dcaxis::platform {
namespace {

void in_forked_child() { library_entry.forked_child(); }

__attribute__((constructor)) void library_loaded() {
    // Registered from this shared object, the handler is one that the C
    // library drops again when the object is unloaded: no fork after that
    // calls into unmapped code. Once per load, as the constructor runs.
    ::pthread_atfork(nullptr, nullptr, in_forked_child);
    library_entry.load();
}
__attribute__((destructor)) void library_unloaded() { library_entry.unload(); }

}  // namespace
}  // namespace dcaxis::platform
