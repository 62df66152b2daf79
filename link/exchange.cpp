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

// The longest echo told apart from owed bytes: a command code.
constexpr uint32_t max_echo_length = 4;

// On the monotonic clock, a moment that has always passed (the clock never
// gives 0 or 1): reads with it take what is there and never wait.
constexpr uint64_t already_past_ms = 1;

// Reads and drops what the line owes until all of it has come or
// `deadline_ms` has passed; what has not come by then is given up, unless
// `keep_the_rest`. A cut of the context ends the wait (cancelled), and what
// has not come stays owed.
dcaxis_result take_owed(link_context& context, uint64_t deadline_ms, bool keep_the_rest) {
    line_debt& debt = *context.debt;
    platform::io_limits limits;
    limits.deadline_ms = deadline_ms;
    limits.wake = context.wake;
    uint8_t dropped[64];
    while (debt.bytes > 0) {
        const uint32_t asked = debt.bytes < sizeof dropped ? debt.bytes : static_cast<uint32_t>(sizeof dropped);
        uint32_t arrived = 0;
        limits.woken = false;
        const bool read = platform::port_read(context.port, dropped, asked, &arrived, &limits);
        if (arrived > asked) arrived = asked;
        if (arrived > 0) log_frame(frame_direction::dropped, dropped, arrived, arrived);
        debt.bytes -= arrived;
        if (!read) {
            bool retry = false;
            const dcaxis_result failure = failed_io(context, limits, &retry);
            if (retry) continue;
            if (failure != DCAXIS_CANCELLED) {
                debt.bytes = 0;
                log_error_line("read from port failed, read %d bytes, reason: ", static_cast<int>(asked));
                note_system_error(context.detail, context.detail.system_code);
            }
            return note(context, failure);
        }
        if (arrived == 0) break;
    }
    if (!keep_the_rest) debt.bytes = 0;
    return DCAXIS_DONE;
}

// The answer to a request that went ahead of what the line owes: an echo of
// the request, after the owed bytes. The controller answers in order, so the
// echo is the last thing to come; it comes after fewer bytes than owed when
// the reply cut into was never sent whole (a controller that was silent for
// it), which the echo tells when it cannot be the owed reply's own end.
dcaxis_result read_echo_behind_debt(link_context& context, const uint8_t* request, uint32_t count, uint8_t* reply,
                                    uint32_t* received, platform::io_limits& limits) {
    line_debt& debt = *context.debt;
    const uint32_t owed = debt.bytes;
    const bool echo_ends_early = std::memcmp(debt.last_request, request, count < 4 ? count : 4) != 0;
    debt.bytes = 0;
    uint8_t tail[max_echo_length] = {};
    uint32_t came = 0;  // owed bytes and echo, as one stream
    // A byte at a time: a read returns when all it asks for has come, and an
    // echo that ends the stream early must be seen as it comes.
    uint8_t chunk[1];
    while (came < owed + count) {
        const uint32_t asked = 1;
        uint32_t arrived = 0;
        limits.woken = false;
        const bool read = platform::port_read(context.port, chunk, asked, &arrived, &limits);
        if (arrived > asked) arrived = asked;
        for (uint32_t i = 0; i < arrived; ++i) {
            std::memmove(tail, tail + 1, count - 1);
            tail[count - 1] = chunk[i];
            ++came;
            if (came >= count && came < owed + count && echo_ends_early && std::memcmp(tail, request, count) == 0) {
                std::memcpy(reply, tail, count);
                *received = count;
                log_frame(frame_direction::received, reply, count, count);
                return DCAXIS_DONE;
            }
        }
        if (!read) {
            bool unused = false;
            const dcaxis_result failure = failed_io(context, limits, &unused);
            log_error_line("read from port failed, read %d bytes, reason: ", static_cast<int>(asked));
            note_system_error(context.detail, context.detail.system_code);
            return note(context, failure);
        }
        if (arrived == 0) break;
    }
    *received = came > owed ? came - owed : 0;
    std::memcpy(reply, tail + (count - *received), *received);
    log_frame(frame_direction::received, reply, *received, count);
    return DCAXIS_DONE;
}

}  // namespace

dcaxis_result exchange(link_context& context, const uint8_t* request, uint32_t request_count, uint8_t* reply,
                       uint32_t reply_count, uint32_t* received) {
    *received = 0;
    if (context.cut_now()) return note(context, DCAXIS_CANCELLED);

    // The rest of a reply that an earlier exchange stopped waiting for is
    // still on its way: awaited here, or with a request that goes ahead of it
    // only what has come so far, so that the purge cannot drop part of it
    // unseen.
    line_debt* const debt = context.debt;
    if (debt && debt->bytes > 0) {
        const dcaxis_result owed = context.ahead_of_debt ? take_owed(context, already_past_ms, true)
                                                          : take_owed(context, debt->due_ms, false);
        if (owed != DCAXIS_DONE) return owed;
    }
    platform::io_limits limits;
    platform::io_limits* limited = nullptr;
    if (context.exchange_timeout_ms != 0 || context.wake != 0) {
        limits.deadline_ms = context.exchange_timeout_ms != 0 ? platform::monotonic_ms() + context.exchange_timeout_ms : 0;
        limits.wake = context.wake;
        limited = &limits;
    }
    // Whatever an earlier, late or unsolicited reply left behind must not be
    // taken for this one. Not while a reply is still owed: its bytes that
    // came meanwhile would go unseen, and the count of what is owed be wrong.
    if ((!debt || debt->bytes == 0) && !platform::port_purge(context.port)) {
        const uint32_t code = platform::last_error();
        note_system_error(context.detail, code);
        return note(context, context.hang_up_is_loss && platform::is_hang_up(code) ? DCAXIS_LOST : DCAXIS_PORT_ERROR);
    }
    // A request goes out whole, whatever cut comes meanwhile (the read after
    // it sees the cut): a controller would take the part that went for the
    // start of a frame, and the next request for its rest.
    platform::io_limits write_limits;
    write_limits.deadline_ms = limits.deadline_ms;
    platform::io_limits* const write_limited = limited ? &write_limits : nullptr;
    uint32_t sent = 0;
    while (sent < request_count) {
        uint32_t written = 0;
        if (!platform::port_write(context.port, request + sent, request_count - sent, &written, write_limited)) {
            bool unused = false;
            const dcaxis_result failure = failed_io(context, write_limits, &unused);
            log_error_line("write to port failed due to ");
            note_system_error(context.detail, context.detail.system_code);
            log_frame(frame_direction::sent, request, sent, request_count);
            return note(context, failure);
        }
        if (written == 0) break;  // time-out: the reply read below tells the outcome
        if (written > request_count - sent) return note(context, DCAXIS_PORT_ERROR);
        sent += written;
    }
    log_frame(frame_direction::sent, request, sent, request_count);
    if (debt && debt->bytes > 0) {
        if (reply_count == request_count && reply_count <= max_echo_length)
            return note(context, read_echo_behind_debt(context, request, request_count, reply, received, limits));
        if (const dcaxis_result owed = take_owed(context, limits.deadline_ms ? limits.deadline_ms : debt->due_ms, false);
            owed != DCAXIS_DONE)
            return owed;
    }

    uint32_t got = 0;
    while (got < reply_count) {
        uint32_t arrived = 0;
        const uint32_t asked = reply_count - got;
        limits.woken = false;
        if (!platform::port_read(context.port, reply + got, asked, &arrived, limited)) {
            bool retry = false;
            const dcaxis_result failure = failed_io(context, limits, &retry);
            if (retry) {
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
            // Cut short, the controller goes on with its reply: what it still
            // sends is owed to the line, due by the end of this exchange's time.
            if (failure == DCAXIS_CANCELLED && debt && sent == request_count) {
                debt->bytes = reply_count - got - (arrived < asked ? arrived : asked);
                std::memcpy(debt->last_request, request, request_count < 4 ? request_count : 4);
                debt->due_ms = limits.deadline_ms != 0 ? limits.deadline_ms
                                                       : platform::monotonic_ms() + working_timeout_ms;
            }
            return note(context, failure);
        }
        if (arrived == 0) break;
        if (arrived > asked) return note(context, DCAXIS_PORT_ERROR);
        got += arrived;
        *received = got;
    }
    log_frame(frame_direction::received, reply, got, reply_count);
    return note(context, DCAXIS_DONE);
}

}  // namespace dcaxis
