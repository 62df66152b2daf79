#include "link/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/platform.h"

namespace dcaxis {
namespace {

// A line being built in a buffer of fixed size: what does not fit is cut,
// and counted, so that the caller learns that the line was cut.
class line_builder {
public:
    explicit line_builder(char (&line)[log_line_capacity]) : line_(line) {}
    void put(char c) {
        if (length_ + 1 < sizeof line_) line_[length_] = c;
        ++length_;
    }
    void put(const char* text) {
        while (*text) put(*text++);
    }
    void count_lost(std::size_t characters) { length_ += characters; }
    // Terminates the line; true when it had to be cut.
    bool finish() {
        line_[length_ < sizeof line_ ? length_ : sizeof line_ - 1] = '\0';
        return length_ >= sizeof line_;
    }

private:
    char (&line_)[log_line_capacity];
    std::size_t length_ = 0;
};

// What a caller gave (a port's path) is written with its control characters
// spelled out, so that a line feed or a terminal's escape sequence in it
// cannot make the line look like two or recolour what follows.
void put_escaped(line_builder& out, const char* text) {
    static const char digits[] = "0123456789ABCDEF";
    for (; *text; ++text) {
        const auto c = static_cast<unsigned char>(*text);
        if (c >= 0x20 && c != 0x7F) {
            out.put(*text);
            continue;
        }
        out.put('\\');
        if (c == '\n') out.put('n');
        else if (c == '\r') out.put('r');
        else if (c == '\t') out.put('t');
        else {
            out.put('x');
            out.put(digits[c >> 4]);
            out.put(digits[c & 15]);
        }
    }
}

// Formats into `line` conversion by conversion, the standard library doing
// each; only texts and characters, which come from callers, are escaped.
// True when the text had to be cut to fit.
bool format_line(char (&line)[log_line_capacity], const char* format, std::va_list args) {
    line_builder out(line);
    char converted[log_line_capacity];
    for (const char* at = format; *at; ++at) {
        if (*at != '%') {
            out.put(*at);
            continue;
        }
        // One conversion: flags, width, precision, length, conversion letter.
        char directive[32];
        std::size_t used = 0;
        directive[used++] = '%';
        ++at;
        while (*at && used + 12 < sizeof directive && std::strchr("-+ #0123456789.*hljzt", *at)) {
            if (*at == '*') {
                const int value = va_arg(args, int);
                used += static_cast<std::size_t>(std::snprintf(directive + used, sizeof directive - used, "%d", value));
            } else {
                directive[used++] = *at;
            }
            ++at;
        }
        if (!*at) break;
        const char conversion = *at;
        const std::string_view length(directive + 1, used - 1);
        directive[used++] = conversion;
        directive[used] = '\0';
        const bool is_long = length.find('l') != std::string_view::npos;
        const bool is_long_long = length.find("ll") != std::string_view::npos;
        int written = 0;
        switch (conversion) {
        case '%':
            out.put('%');
            continue;
        case 's': {
            const char* text = va_arg(args, const char*);
            written = std::snprintf(converted, sizeof converted, directive, text ? text : "(null)");
            break;
        }
        case 'c':
            written = std::snprintf(converted, sizeof converted, directive, va_arg(args, int));
            break;
        case 'd':
        case 'i':
            written = is_long_long ? std::snprintf(converted, sizeof converted, directive, va_arg(args, long long))
                      : is_long    ? std::snprintf(converted, sizeof converted, directive, va_arg(args, long))
                                   : std::snprintf(converted, sizeof converted, directive, va_arg(args, int));
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            written = is_long_long ? std::snprintf(converted, sizeof converted, directive, va_arg(args, unsigned long long))
                      : is_long    ? std::snprintf(converted, sizeof converted, directive, va_arg(args, unsigned long))
                                   : std::snprintf(converted, sizeof converted, directive, va_arg(args, unsigned));
            break;
        case 'p':
            written = std::snprintf(converted, sizeof converted, directive, va_arg(args, void*));
            break;
        default:
            written = std::snprintf(converted, sizeof converted, directive, va_arg(args, double));
            break;
        }
        if (written < 0) continue;
        if (conversion == 's' || conversion == 'c') put_escaped(out, converted);
        else out.put(converted);
        // A conversion longer than a whole line cuts the line in any case.
        if (static_cast<std::size_t>(written) >= sizeof converted) out.count_lost(written - sizeof converted + 1);
    }
    return out.finish();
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

bool log_goes_to_sink() { return this_thread_route.routed; }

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

namespace {

bool format_into(char (&line)[log_line_capacity], const char* format, ...) DCAXIS_PRINTF_LIKE_AT(2, 3);
bool format_into(char (&line)[log_line_capacity], const char* format, ...) {
    va_list args;
    va_start(args, format);
    const bool cut = format_line(line, format, args);
    va_end(args);
    return cut;
}

// The detail of an outcome that says more than its result's text, or "".
void outcome_detail(char (&detail)[log_line_capacity], const dcaxis_outcome& o) {
    detail[0] = '\0';
    switch (o.result) {
    case DCAXIS_NO_REPLY:
    case DCAXIS_SHORT_REPLY:
        format_into(detail, " (%u of %u bytes)", o.received, o.expected);
        return;
    case DCAXIS_WRONG_ECHO: {
        char came[3 * sizeof o.came + 1] = {};
        uint32_t i = 0;
        for (; i < o.came_length && i < sizeof o.came; ++i)
            std::snprintf(came + 3 * i, sizeof came - 3 * i, "%02X ", o.came[i]);
        if (i > 0) came[3 * i - 1] = '\0';
        format_into(detail, " (%s came)", came);
        return;
    }
    case DCAXIS_CHECKSUM_MISMATCH:
        format_into(detail, " (0x%04X came, the data give 0x%04X)", o.checksum_read, o.checksum_computed);
        return;
    case DCAXIS_PORT_ERROR:
    case DCAXIS_LOST: {
        // Windows ends its texts with a line end.
        char text[sizeof o.system_text];
        std::snprintf(text, sizeof text, "%s", o.system_text);
        std::size_t length = std::strlen(text);
        while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' '))
            text[--length] = '\0';
        if (o.system_code != 0 || length > 0) format_into(detail, " (%s, code %u)", text, o.system_code);
        return;
    }
    case DCAXIS_BAD_ARGUMENT:
        if (o.reason[0]) format_into(detail, " (%s)", o.reason);
        return;
    case DCAXIS_DAMAGED_IMAGE:
        format_into(detail, " (line %d: %s)", static_cast<int>(o.image_line), o.reason);
        return;
    default:
        return;
    }
}

}  // namespace

void log_outcome(const char* path, const char* operation, const char* object, const dcaxis_outcome& outcome) {
    const thread_route& route = this_thread_route;
    if (!route.routed || !route.sink || !route.sink->write || route.sink->level < DCAXIS_LOG_OUTCOME) return;
    char detail[log_line_capacity];
    outcome_detail(detail, outcome);
    char line[log_line_capacity];
    // The detail is already escaped where it came from outside; only the
    // caller's path needs it here.
    format_into(line, "%s: %s%s%s: %s", path, operation, object[0] ? " " : "", object,
                dcaxis_result_text(outcome.result));
    const std::size_t used = std::strlen(line);
    std::snprintf(line + used, sizeof line - used, "%s", detail);
    route.sink->write(route.sink->context, DCAXIS_LOG_OUTCOME, line);
}

void log_frame(frame_direction direction, const uint8_t* bytes, uint32_t count, uint32_t expected) {
    const thread_route& route = this_thread_route;
    if (!route.routed || !route.sink || !route.sink->write || route.sink->level < DCAXIS_LOG_FRAME) return;
    // Built by hand: two digits a byte need no formatted write each.
    static const char digits[] = "0123456789ABCDEF";
    char line[log_line_capacity];
    std::size_t length = 0;
    const auto put = [&](char c) {
        if (length + 1 < sizeof line) line[length++] = c;
    };
    const auto put_text = [&](const char* text) {
        while (*text) put(*text++);
    };
    const auto put_number = [&](uint32_t value) {
        char reversed[10];
        int used = 0;
        do {
            reversed[used++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (used > 0) put(reversed[--used]);
    };
    put_text(direction == frame_direction::sent ? "sent " : direction == frame_direction::received ? "received " : "dropped ");
    put_number(count);
    if (count != expected) {
        put_text(" of ");
        put_number(expected);
    }
    put_text(expected == 1 ? " byte" : " bytes");
    // What does not fit in the line is left out, and the line says so.
    constexpr std::size_t room_for_ending = 5;
    for (uint32_t i = 0; i < count; ++i) {
        if (length + 3 + room_for_ending >= sizeof line) {
            put_text(" ...");
            break;
        }
        if (i == 0) put(':');
        put(' ');
        put(digits[bytes[i] >> 4]);
        put(digits[bytes[i] & 15]);
    }
    line[length] = '\0';
    route.sink->write(route.sink->context, DCAXIS_LOG_FRAME, line);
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
