#include "link/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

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

struct thread_route {
    bool routed = false;
    const log_sink* sink = nullptr;
};
#if defined(__GNUC__) && !defined(__MINGW32__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local thread_route this_thread_route;

void emit(const char* line, dcaxis_log_level level) {
    const thread_route& route = this_thread_route;
    if (!route.routed) {
        // One formatted write per line, so lines of different threads never mix.
        std::fprintf(stderr, "%s\n", line);
        return;
    }
    const log_sink* sink = route.sink;
    if (!sink || !sink->write || level > sink->level) return;
    // A sink gets the line without its line breaks (the boot loader's texts
    // end in one).
    char trimmed[log_line_capacity];
    std::size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
    std::memcpy(trimmed, line, length);
    trimmed[length] = '\0';
    sink->write(sink->context, level, trimmed);
}

}  // namespace

void log_line(const char* format, ...) {
    char line[log_line_capacity];
    std::va_list args;
    va_start(args, format);
    format_line(line, format, args);
    va_end(args);
    emit(line, DCAXIS_LOG_WARNING);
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
    emit(line, DCAXIS_LOG_ERROR);
}

log_route::log_route(const log_sink* sink)
    : previous_(this_thread_route.sink), previous_routed_(this_thread_route.routed) {
    this_thread_route.routed = true;
    this_thread_route.sink = sink;
}

log_route::~log_route() {
    this_thread_route.routed = previous_routed_;
    this_thread_route.sink = previous_;
}

}  // namespace dcaxis
