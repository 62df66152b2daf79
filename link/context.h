// What one call's exchanges run with: the port, the time-out policy, what may
// cut a wait short, and where the outcome's detail goes. The 50 functions of
// dcaxis.h make one on their stack for the handle they are given (the port's
// per-byte time-outs, nothing to cut, the caller's lock held); the core's
// controller object makes one per call from its own state.
#pragma once

#include <atomic>
#include <cstdint>

#include "include/dcaxis_core.h"

namespace dcaxis {

// What the line still owes after exchanges that were cut short: the rest of a
// reply the controller goes on sending after its reader stopped waiting, and
// the echo of a stop written without waiting for it. A controller answers its
// requests one after another, so these bytes come before the answer to any
// later request; they are taken off the line first, not taken for that
// answer. Kept by the one who owns the port across calls (the core's
// controller), changed only by whoever holds the port's turn.
struct line_debt {
    uint32_t bytes = 0;
    uint64_t due_ms = 0;  // on the monotonic clock: by then the last of them has come, or never will
    // The first four bytes of the last request whose answer is owed: a reply
    // ends with its request's code, so an echo of another code found among
    // the owed bytes cannot be the last of them.
    uint8_t last_request[4] = {};
};

struct link_context {
    int32_t port = -1;
    // A whole exchange's limit, request and reply; 0 leaves only the port's
    // own per-byte time-outs.
    uint32_t exchange_timeout_ms = 0;
    // Signalled to end a wait; with `cut` set the call ends as cancelled, a
    // signal without it (a late one, meant for an earlier call) is ignored.
    intptr_t wake = 0;
    const std::atomic<bool>* cut = nullptr;
    // Whether a line that has hung up is told as lost wherever the exchange
    // meets it: at the purge, or a read or write refused with the host's code
    // of a hang-up (platform::is_hang_up). Without it only a read or write
    // refused with the codes of platform::is_device_lost is: the 50 functions
    // give -1 for every other failure, a refused purge among them.
    bool hang_up_is_loss = false;
    // Where a cut exchange leaves what the line still owes, and where the
    // next exchange finds it (null: nothing is ever cut, nothing owed).
    line_debt* debt = nullptr;
    // The request goes out before what is owed has come (the stop, which
    // must not wait for the rest of the reply it cut into); its answer, an
    // echo of the request itself, is then told apart from the owed bytes that
    // come before it. Otherwise what is owed is awaited before the request.
    bool ahead_of_debt = false;
    dcaxis_outcome detail{};

    bool cut_now() const { return cut && cut->load(); }
};

// Records `result` as the call's outcome and returns it; the detail's other
// members are set by whoever knows them, before.
inline dcaxis_result note(link_context& context, dcaxis_result result) {
    context.detail.result = result;
    return result;
}

// The outcome of a reply that came in part or not at all.
inline dcaxis_result note_missing(link_context& context, uint32_t received, uint32_t expected) {
    context.detail.received = received;
    context.detail.expected = expected;
    return note(context, received == 0 ? DCAXIS_NO_REPLY : DCAXIS_SHORT_REPLY);
}

// What came where the echo or the service words belong.
void note_came(link_context& context, const uint8_t* came, uint32_t length, uint32_t received, uint32_t expected);

// A pause between two exchanges; ended at once by a cut (cancelled then).
dcaxis_result pause(link_context& context, uint32_t milliseconds);

// Nothing cuts the waits of this scope short (a firmware update after its
// reset): the cut is left pending for when it ends.
class uncut_scope {
public:
    explicit uncut_scope(link_context& context)
        : context_(context), wake_(context.wake), cut_(context.cut) {
        context.wake = 0;
        context.cut = nullptr;
    }
    ~uncut_scope() {
        context_.wake = wake_;
        context_.cut = cut_;
    }
    uncut_scope(const uncut_scope&) = delete;
    uncut_scope& operator=(const uncut_scope&) = delete;

private:
    link_context& context_;
    intptr_t wake_;
    const std::atomic<bool>* cut_;
};

}  // namespace dcaxis
