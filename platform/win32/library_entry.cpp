// The DLL's entry point runs the library's entry points on process attach and
// detach. It never fails, so a lock that cannot be had does not stop a client
// from loading the library. Linked only into the library that defines them.
#include <windows.h>

#include "platform/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        dcaxis::platform::library_entry.load();
        break;
    case DLL_PROCESS_DETACH:
        dcaxis::platform::library_entry.unload();
        break;
    default:  // thread attach and detach leave the lock alone
        break;
    }
    return TRUE;
}
