// The DLL's entry point: its only work is to set up and close the library
// lock. It never fails, so a lock that cannot be had does not stop a client
// from loading the library.
#include <windows.h>

#include "link/lock.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        dcaxis::on_library_load();
        break;
    case DLL_PROCESS_DETACH:
        dcaxis::on_library_unload();
        break;
    default:  // thread attach and detach leave the lock alone
        break;
    }
    return TRUE;
}
