#include <windows.h>
#include <shellapi.h>

#include <atomic>

#include "cli/ui/platform.h"

namespace dcaxis::ui {
namespace {
// Ctrl-C reaches the tool as SIGINT; Ctrl-Break, closing the console window,
// logging off and shutting down are the host's requests to end.
HANDLE ended = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT) return FALSE;  // the tool's SIGINT handler counts it
    ::SetEvent(ended);
    // Windows ends the process once a close, log-off or shut-down handler
    // returns: give the server the moment it needs to stop.
    if (event != CTRL_BREAK_EVENT) ::Sleep(2000);
    return TRUE;
}
}  // namespace

void reserve_termination() {
    ended = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ended) ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool termination_requested() {
    if (!ended) {
        ::Sleep(100);
        return false;
    }
    return ::WaitForSingleObject(ended, 100) == WAIT_OBJECT_0;
}

void open_in_browser(const std::string& url) {
    // The program the user chose for http addresses.
    ::ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace dcaxis::ui
