// Error codes, their system texts, sleeping and the clock, and wake objects.
#include <windows.h>

#include <cstring>

#include "platform/platform.h"

namespace dcaxis::platform {

uint32_t last_error() { return ::GetLastError(); }

std::size_t append_error_text(uint32_t code, char* out, std::size_t capacity) {
    if (capacity == 0) return 0;
    static_assert(LANG_USER_DEFAULT == 0x400, "the user's default language");
    char* text = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        LANG_USER_DEFAULT, reinterpret_cast<char*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) return 0;
    // The text goes in unchanged, with the line break Windows ends it with.
    std::size_t used = length;
    if (used > capacity - 1) used = capacity - 1;
    std::memcpy(out, text, used);
    out[used] = '\0';
    ::LocalFree(text);
    return used;
}

void sleep_ms(uint32_t milliseconds) { ::Sleep(milliseconds); }

uint64_t monotonic_ms() { return ::GetTickCount64() + 1; }

// A manual-reset event: set until it is taken back, as an eventfd is readable.
intptr_t wake_create() { return reinterpret_cast<intptr_t>(::CreateEventA(nullptr, TRUE, FALSE, nullptr)); }
void wake_close(intptr_t wake) {
    if (wake) ::CloseHandle(reinterpret_cast<HANDLE>(wake));
}
void wake_signal(intptr_t wake) { ::SetEvent(reinterpret_cast<HANDLE>(wake)); }
void wake_clear(intptr_t wake) { ::ResetEvent(reinterpret_cast<HANDLE>(wake)); }
bool wake_sleep(intptr_t wake, uint32_t milliseconds) {
    return ::WaitForSingleObject(reinterpret_cast<HANDLE>(wake), milliseconds) == WAIT_OBJECT_0;
}

}  // namespace dcaxis::platform
