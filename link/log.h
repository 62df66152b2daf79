// The diagnostic log: one line per event on the standard error stream, no
// levels, no time stamps. Lines are built on the caller's stack.
#pragma once

namespace dcaxis {

constexpr int log_line_capacity = 2000;  // 1999 characters and the terminator

#if defined(__GNUC__)
#define DCAXIS_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
#else
#define DCAXIS_PRINTF_LIKE
#endif

// Writes the formatted text and a line feed.
void log_line(const char* format, ...) DCAXIS_PRINTF_LIKE;

// Writes the formatted text followed by the host's text for the error code that
// was current when the call began, and a line feed.
void log_error_line(const char* format, ...) DCAXIS_PRINTF_LIKE;

}  // namespace dcaxis
