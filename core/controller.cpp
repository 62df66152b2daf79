#include "core/controller.h"

#include "link/frames.h"
#include "platform/platform.h"

namespace dcaxis::core {

log_sink process_sink;

uint64_t new_controller_number() {
    static std::atomic<uint64_t> last_number{0};
    return last_number.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

// Each thread's own last outcomes, as each thread has its own errno: one per
// controller, for the controllers it called last. Only its thread touches
// it, so it takes no lock; plain zero-initialised data, so nothing runs when
// the thread starts or ends, whatever has been unloaded by then.
struct kept_outcome {
    uint64_t controller;  // its number; 0 for a free entry
    uint64_t used;        // when it was last written, on the thread's own count
    dcaxis_outcome outcome;
};
struct thread_outcomes {
    uint64_t writes;
    kept_outcome entries[last_outcomes_kept];
};
thread_local thread_outcomes this_thread_outcomes;

void keep_outcome(const dcaxis_controller& controller, const dcaxis_outcome& outcome) {
    thread_outcomes& kept = this_thread_outcomes;
    // The controller's own entry, else a free one, else the one written longest ago.
    kept_outcome* slot = &kept.entries[0];
    for (kept_outcome& entry : kept.entries) {
        if (entry.controller == controller.number) {
            slot = &entry;
            break;
        }
        if (entry.used < slot->used) slot = &entry;
    }
    slot->controller = controller.number;
    slot->used = ++kept.writes;
    slot->outcome = outcome;
}

}  // namespace

dcaxis_outcome this_threads_last_outcome(const dcaxis_controller& controller) {
    for (const kept_outcome& entry : this_thread_outcomes.entries)
        if (entry.controller == controller.number) return entry.outcome;
    return dcaxis_outcome{};
}

void take_turn(dcaxis_controller& controller) {
    const uint32_t ticket = controller.next_ticket.fetch_add(1, std::memory_order_relaxed);
    for (uint32_t serving = controller.now_serving.load(std::memory_order_acquire); serving != ticket;
         serving = controller.now_serving.load(std::memory_order_acquire))
        controller.now_serving.wait(serving, std::memory_order_acquire);
}

bool try_take_turn(dcaxis_controller& controller) {
    uint32_t serving = controller.now_serving.load(std::memory_order_acquire);
    return controller.next_ticket.compare_exchange_strong(serving, serving + 1, std::memory_order_acquire);
}

namespace {

void give_turn(dcaxis_controller& controller) {
    controller.now_serving.fetch_add(1, std::memory_order_release);
    controller.now_serving.notify_all();
}

void send_stop(dcaxis_controller& controller) {
    link_context context = uncut_context(controller);
    simple_command(context, "stop");
}

}  // namespace

link_context uncut_context(const dcaxis_controller& controller) {
    link_context context;
    context.port = controller.port;
    context.exchange_timeout_ms = controller.timeout_ms.load();
    context.hang_up_is_loss = true;
    return context;
}

void hand_on(dcaxis_controller& controller) {
    for (;;) {
        while (controller.stop_pending.exchange(false)) send_stop(controller);
        give_turn(controller);
        // A stop that came while this one went out, with no call waiting to
        // send it: it is sent here.
        if (!controller.stop_pending.load() || !try_take_turn(controller)) return;
    }
}

controller_call::controller_call(dcaxis_controller& controller)
    : controller_(controller), route_(&process_sink) {
    take_turn(controller);
    // A cut meant for an earlier call ends nothing here; a stop goes out first.
    controller.cut.store(false);
    platform::wake_clear(controller.wake);
    while (controller.stop_pending.exchange(false)) send_stop(controller);
    context_.port = controller.port;
    context_.exchange_timeout_ms = controller.timeout_ms.load();
    context_.wake = controller.wake;
    context_.cut = &controller.cut;
    context_.hang_up_is_loss = true;
}

controller_call::~controller_call() { hand_on(controller_); }

dcaxis_result controller_call::finish(dcaxis_result result) {
    context_.detail.result = result;
    keep_outcome(controller_, context_.detail);
    return result;
}

}  // namespace dcaxis::core
