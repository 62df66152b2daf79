// The diagnostic log: one line per event, no time stamps. Lines are built on
// the caller's stack. They go to standard error, except while a call of the
// core runs on the thread: then to the program's sink, or nowhere.
#pragma once

#include <cstdint>

#include "include/dcaxis_core.h"

namespace dcaxis {

constexpr int log_line_capacity = 2000;  // 1999 characters and the terminator

#if defined(__GNUC__)
#define DCAXIS_PRINTF_LIKE_AT(format_at, first_at) __attribute__((format(printf, format_at, first_at)))
#else
#define DCAXIS_PRINTF_LIKE_AT(format_at, first_at)
#endif
#define DCAXIS_PRINTF_LIKE DCAXIS_PRINTF_LIKE_AT(1, 2)

// Writes the formatted text and a line feed.
void log_line(const char* format, ...) DCAXIS_PRINTF_LIKE;

// Whether this thread's lines go to the program's sink (a call of the core)
// rather than to the 50 functions' standard error. A sink also gets each
// call's outcome, so a line that would only restate it can be left out.
bool log_goes_to_sink();

// Writes the formatted text followed by the host's text for the error code that
// was current when the call began, and a line feed.
void log_error_line(const char* format, ...) DCAXIS_PRINTF_LIKE;

// One frame of an exchange, for a sink that takes DCAXIS_LOG_FRAME: `count`
// of the `expected` bytes went out or came in. Lines of the 50 functions'
// standard error never carry frames, so nothing is formatted for them.
// `dropped`: bytes a cut exchange's reply still brought, taken off the line
// before the next request.
enum class frame_direction { sent, received, dropped };
void log_frame(frame_direction direction, const uint8_t* bytes, uint32_t count, uint32_t expected);

// A call's outcome, for a sink that takes DCAXIS_LOG_OUTCOME: "PATH: OPERATION
// OBJECT: RESULT (DETAIL)". Like frames, never on the 50 functions' standard
// error.
void log_outcome(const char* path, const char* operation, const char* object, const dcaxis_outcome& outcome);

// The program's sink for the core's lines (dcaxis_set_log).
struct log_sink {
    dcaxis_log_fn write = nullptr;
    dcaxis_log_level level = DCAXIS_LOG_NONE;
    void* context = nullptr;
};

// For its lifetime, this thread's lines go to `sink` (null: nowhere) instead
// of standard error. Nests: the previous route comes back at its end, so a
// signal handler's call leaves the interrupted call's route as it found it.
class log_route {
public:
    explicit log_route(const log_sink* sink);
    ~log_route();
    log_route(const log_route&) = delete;
    log_route& operator=(const log_route&) = delete;

private:
    const log_sink* previous_;
    bool previous_routed_;
};

}  // namespace dcaxis
