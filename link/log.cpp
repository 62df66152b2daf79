#include "link/log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

namespace dcaxis {
namespace {

// Formats into `line`; true when the text had to be cut to fit.
bool format_line(char (&line)[log_line_capacity], const char* format, std::va_list args) {
    int length = std::vsnprintf(line, sizeof line, format, args);
    if (length < 0) {
        line[0] = '\0';
        return false;
    }
    return length >= log_line_capacity;
}

void emit(const char* line) {
    // One formatted write per line, so lines of different threads never mix.
    std::fprintf(stderr, "%s\n", line);
}

}  // namespace

void log_line(const char* format, ...) {
    char line[log_line_capacity];
    std::va_list args;
    va_start(args, format);
    format_line(line, format, args);
    va_end(args);
    emit(line);
}

void log_error_line(const char* format, ...) {
    // Taken first: formatting may itself change the thread's error code.
    const uint32_t error_code = platform::last_error();
    char line[log_line_capacity];
    std::va_list args;
    va_start(args, format);
    const bool cut = format_line(line, format, args);
    va_end(args);
    if (!cut) {
        std::size_t used = 0;
        while (line[used] != '\0') ++used;
        platform::append_error_text(error_code, line + used, sizeof line - used);
    }
    emit(line);
}

}  // namespace dcaxis
