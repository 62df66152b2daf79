/*
 * Opens and configures a port and runs one request/reply exchange on it, turning platform failures
 * into results and filling in the context's detail. An exchange purges the port, writes the
 * request, then reads until the reply is full or a read brings nothing. Both loops hand a failed
 * call to failed_io, which tells a cut from a stray wake and from a real error. One deadline,
 * fixed before the purge, covers both loops.
 */
#include "link/exchange.h"

#include <cstring>

#include "include/dcaxis.h"
#include "link/log.h"
#include "platform/platform.h"

namespace dcaxis {
namespace {

// The text is emptied before the append, so that words from an earlier failure cannot stay in
// front of the new ones.
void note_system_error(dcaxis_outcome& detail, uint32_t code) {
    detail.system_code = code;
    detail.system_text[0] = '\0';
    platform::append_error_text(code, detail.system_text, sizeof detail.system_text);
}

}  // namespace

int32_t open_port_for(const char* path, uint32_t timeout_multiplier_ms, platform::port_state* found, bool cuttable,
                      dcaxis_outcome* detail) {
    const int32_t port = platform::port_open(path, cuttable);
    if (port == -1) {
        const uint32_t code = platform::last_error();
        log_error_line("can't open device %s due to: ", path);
        if (detail) note_system_error(*detail, code);
        return -1;
    }
    // The save comes first, so that `found` holds the settings from before the configure; a failed
    // save skips the configure.
    if ((found && !platform::port_save_state(port, found)) || !platform::port_configure(port, timeout_multiplier_ms)) {
        const uint32_t code = platform::last_error();
        log_error_line("can't get comm state due to: ");
        if (detail) note_system_error(*detail, code);
        // Closed only after the code is read and the line logged, since closing could replace the
        // thread's error code.
        platform::port_close(port);
        return -1;
    }
    return port;
}

// The copy is cut to the size of `came`, while `received` and `expected` count the whole reply: a
// wrong echo after an 80-byte payload gives length 4, but 86 of 86 bytes.
void note_came(link_context& context, const uint8_t* came, uint32_t length, uint32_t received, uint32_t expected) {
    dcaxis_outcome& detail = context.detail;
    detail.came_length = length < sizeof detail.came ? length : sizeof detail.came;
    std::memcpy(detail.came, came, detail.came_length);
    detail.received = received;
    detail.expected = expected;
}

dcaxis_result pause(link_context& context, uint32_t milliseconds) {
    if (context.wake == 0) {
        platform::sleep_ms(milliseconds);
        return DCAXIS_DONE;
    }
    if (context.cut_now()) return note(context, DCAXIS_CANCELLED);
    const uint64_t until = platform::monotonic_ms() + milliseconds;
    // The remaining time is worked out anew each round, so a stray wake does not stretch the
    // pause: woken 200 ms into 500, it sleeps 300 more.
    for (uint64_t now = platform::monotonic_ms(); now < until; now = platform::monotonic_ms()) {
        if (!platform::wake_sleep(context.wake, static_cast<uint32_t>(until - now))) continue;
        if (context.cut_now()) return note(context, DCAXIS_CANCELLED);
        platform::wake_clear(context.wake);  // a late signal, meant for an earlier call
    }
    return DCAXIS_DONE;
}

namespace {

// A failed read or write: the system's error, unless the context's wake ended
// it. `retry` when the wake was not a cut: the call goes on.
dcaxis_result failed_io(link_context& context, const platform::io_limits& limits, bool* retry) {
    *retry = false;
    if (limits.woken) {
        if (context.cut_now()) return note(context, DCAXIS_CANCELLED);
        platform::wake_clear(context.wake);
        *retry = true;
        return DCAXIS_DONE;
    }
    // The text is looked up after the line is logged: on Windows the lookup
    // may change the thread's error code, which the line reports.
    const uint32_t code = platform::last_error();
    // Only the code is kept here; exchange adds the text from this saved value, because logging
    // may have changed the thread's error by then.
    context.detail.system_code = code;
    const bool lost = platform::is_device_lost(code) || (context.hang_up_is_loss && platform::is_hang_up(code));
    return lost ? DCAXIS_LOST : DCAXIS_PORT_ERROR;
}

}  // namespace

dcaxis_result exchange(link_context& context, const uint8_t* request, uint32_t request_count, uint8_t* reply,
                       uint32_t reply_count, uint32_t* received) {
    *received = 0;
    if (context.cut_now()) return note(context, DCAXIS_CANCELLED);
    platform::io_limits limits;
    platform::io_limits* limited = nullptr;
    if (context.exchange_timeout_ms != 0 || context.wake != 0) {
        // The deadline is a point in time, not a duration, so retries after a wake do not extend
        // it: 3000 ms at clock 10000 gives 13000. It stays 0 when only a wake is set.
        limits.deadline_ms = context.exchange_timeout_ms != 0 ? platform::monotonic_ms() + context.exchange_timeout_ms : 0;
        limits.wake = context.wake;
        limited = &limits;
    }

    // Whatever an earlier, late or unsolicited reply left behind must not be
    // taken for this one.
    if (!platform::port_purge(context.port)) {
        const uint32_t code = platform::last_error();
        note_system_error(context.detail, code);
        return note(context, context.hang_up_is_loss && platform::is_hang_up(code) ? DCAXIS_LOST : DCAXIS_PORT_ERROR);
    }

    uint32_t sent = 0;
    while (sent < request_count) {
        uint32_t written = 0;
        // Cleared before each attempt, so that a wake already dealt with cannot make a later real
        // error look like another one.
        limits.woken = false;
        if (!platform::port_write(context.port, request + sent, request_count - sent, &written, limited)) {
            bool retry = false;
            const dcaxis_result failure = failed_io(context, limits, &retry);
            if (retry) {
                sent += written;  // what went out before the wake still counts
                continue;
            }
            if (failure != DCAXIS_CANCELLED) {
                log_error_line("write to port failed due to ");
                note_system_error(context.detail, context.detail.system_code);
            }
            log_frame(frame_direction::sent, request, sent, request_count);
            return note(context, failure);
        }
        if (written == 0) break;  // time-out: the reply read below tells the outcome
        // Refused before it is added: with `sent` past the request's end, log_frame would read
        // beyond the buffer.
        if (written > request_count - sent) return note(context, DCAXIS_PORT_ERROR);
        sent += written;
    }
    log_frame(frame_direction::sent, request, sent, request_count);

    uint32_t got = 0;
    while (got < reply_count) {
        uint32_t arrived = 0;
        const uint32_t asked = reply_count - got;
        limits.woken = false;
        if (!platform::port_read(context.port, reply + got, asked, &arrived, limited)) {
            bool retry = false;
            const dcaxis_result failure = failed_io(context, limits, &retry);
            if (retry) {
                // `*received` follows `got` on the failure paths too, so the caller can see how
                // much of the reply came.
                got += arrived;  // what came before the wake still counts
                *received = got;
                continue;
            }
            if (failure != DCAXIS_CANCELLED) {
                log_error_line("read from port failed, read %d bytes, reason: ", static_cast<int>(asked));
                note_system_error(context.detail, context.detail.system_code);
            }
            *received = got;
            log_frame(frame_direction::received, reply, got, reply_count);
            return note(context, failure);
        }
        // A read that brings nothing ends the reply without an error: if 2 of 4 bytes came, the
        // result is DCAXIS_DONE with `*received` at 2.
        if (arrived == 0) break;
        if (arrived > asked) return note(context, DCAXIS_PORT_ERROR);
        got += arrived;
        *received = got;
    }
    log_frame(frame_direction::received, reply, got, reply_count);
    return note(context, DCAXIS_DONE);
}

}  // namespace dcaxis
