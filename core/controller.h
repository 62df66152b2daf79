// The controller object behind dcaxis_controller: one open port, the turn
// that serialises the calls on it, its time-out, what cuts a wait short, and
// the last outcome.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "include/dcaxis_core.h"
#include "link/context.h"
#include "link/log.h"

namespace dcaxis::core {

// How many threads' last outcomes a controller keeps: those of the threads
// that called it last.
constexpr std::size_t last_outcomes_kept = 16;

// A thread's last outcome on one controller, under the thread's number (0
// for a free entry).
struct thread_outcome {
    uint64_t thread;
    uint64_t written;  // on the controller's count of writes
    dcaxis_outcome outcome;
};

}  // namespace dcaxis::core

struct dcaxis_controller {
    int32_t port = -1;
    std::string path;
    std::atomic<uint32_t> timeout_ms{1000};
    intptr_t wake = 0;  // signalled with `cut`, and by a stop
    std::atomic<bool> cut{false};           // ends the call in flight
    std::atomic<bool> stop_pending{false};  // "stop" goes out before anything else
    // What the line still owes from cut exchanges and stops written at once;
    // changed only by the holder of the turn.
    dcaxis::line_debt debt;

    // The turn: a ticket lock, so the threads of this process are served in
    // the order they came. Plain atomics, so a signal handler can try for a
    // free turn (dcaxis_stop_now) without a lock of the C library.
    std::atomic<uint32_t> next_ticket{0};
    std::atomic<uint32_t> now_serving{0};

    // Who the controller is and where it stood, for dcaxis_reopen: the
    // serial number it was opened by or read last, and the last status read.
    // Written and read only by calls that hold the turn.
    bool serial_known = false;
    uint32_t serial_number = 0;
    bool status_known = false;
    std::array<int32_t, 9> last_status{};

    // Each thread's own last outcome, as each thread has its own errno.
    mutable std::mutex last_mutex;
    uint64_t last_writes = 0;
    std::array<dcaxis::core::thread_outcome, dcaxis::core::last_outcomes_kept> last{};
};

namespace dcaxis::core {

// The process's log sink (dcaxis_set_log).
extern log_sink process_sink;

// One call on a controller, from taking the turn to handing it on: the
// call's context, its lines routed to the process's sink, a pending stop sent
// first and last, and the outcome kept as the controller's last.
class controller_call {
public:
    // `operation` and `object` name the call in its outcome's log line
    // ("read" "status"); a null operation logs none.
    controller_call(dcaxis_controller& controller, const char* operation, const char* object = "");
    ~controller_call();
    controller_call(const controller_call&) = delete;
    controller_call& operator=(const controller_call&) = delete;

    link_context& context() { return context_; }
    // Records `result` as the call's outcome and returns it.
    dcaxis_result finish(dcaxis_result result);

private:
    dcaxis_controller& controller_;
    const char* operation_;
    const char* object_;
    log_route route_;
    link_context context_;
};

// Waits for the controller's turn; hands it on. Neither logs nor allocates.
void take_turn(dcaxis_controller& controller);
bool try_take_turn(dcaxis_controller& controller);
// Sends any pending stop, then lets the next call in; takes the turn back for
// a stop that came meanwhile when no call waits.
void hand_on(dcaxis_controller& controller);

// Keeps what dcaxis_reopen compares with from a reading of `group` that
// succeeded: the serial number, the status. Under the controller's turn.
void note_reading(dcaxis_controller& controller, dcaxis_group group, const int32_t* values);

// A context for the controller with no cut (the stop's own exchange): its
// request goes out ahead of what the line owes.
link_context uncut_context(dcaxis_controller& controller);

// Writes every pending stop at once while no call is in flight or waiting,
// its echo left owed to the next call (dcaxis_stop_now). Only atomics and
// one write(2) a stop, so a signal handler may run it; a stop the port would
// not take whole stays pending for the next call to send.
void write_pending_stops(dcaxis_controller& controller);

// The outcome of this thread's last call on the controller that has ended:
// DCAXIS_DONE with every member 0 when it has made none (or is not among the
// last_outcomes_kept threads that called it last).
dcaxis_outcome this_threads_last_outcome(const dcaxis_controller& controller);

}  // namespace dcaxis::core
