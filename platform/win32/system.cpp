// Error codes, their system texts, and sleeping.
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

}  // namespace dcaxis::platform
