#include "core/controller.h"

#include "link/frames.h"
#include "platform/platform.h"

namespace dcaxis::core {

log_sink process_sink;

namespace {

// The calling thread's number, given at its first call and never given again
// in the process. Eight bytes of plain thread-local data: nothing runs when
// the thread starts or ends, whatever has been unloaded by then, and the
// library's static thread-local block stays small enough to be loaded late.
uint64_t this_thread_number() {
    static std::atomic<uint64_t> last_number{0};
    thread_local uint64_t number = 0;
    if (number == 0) number = last_number.fetch_add(1, std::memory_order_relaxed) + 1;
    return number;
}

void keep_outcome(dcaxis_controller& controller, const dcaxis_outcome& outcome) {
    const uint64_t thread = this_thread_number();
    const std::lock_guard<std::mutex> guard(controller.last_mutex);
    // The thread's own entry, else a free one, else the one written longest ago.
    thread_outcome* slot = &controller.last[0];
    for (thread_outcome& entry : controller.last) {
        if (entry.thread == thread) {
            slot = &entry;
            break;
        }
        if (entry.written < slot->written) slot = &entry;
    }
    slot->thread = thread;
    slot->written = ++controller.last_writes;
    slot->outcome = outcome;
}

}  // namespace

dcaxis_outcome this_threads_last_outcome(const dcaxis_controller& controller) {
    const uint64_t thread = this_thread_number();
    const std::lock_guard<std::mutex> guard(controller.last_mutex);
    for (const thread_outcome& entry : controller.last)
        if (entry.thread == thread) return entry.outcome;
    return dcaxis_outcome{};
}

void take_turn(dcaxis_controller& controller) {
    const uint32_t ticket = controller.next_ticket.fetch_add(1, std::memory_order_relaxed);
    for (uint32_t serving = controller.now_serving.load(std::memory_order_acquire); serving != ticket;
         serving = controller.now_serving.load(std::memory_order_acquire))
        platform::wait_while_equal(controller.now_serving, serving);
}

bool try_take_turn(dcaxis_controller& controller) {
    uint32_t serving = controller.now_serving.load(std::memory_order_acquire);
    return controller.next_ticket.compare_exchange_strong(serving, serving + 1, std::memory_order_acquire);
}

namespace {

void give_turn(dcaxis_controller& controller) {
    controller.now_serving.fetch_add(1, std::memory_order_release);
    platform::wake_value_waiters(controller.now_serving);
}

void send_stop(dcaxis_controller& controller) {
    link_context context = uncut_context(controller);
    simple_command(context, "stop");
}

}  // namespace

link_context uncut_context(dcaxis_controller& controller) {
    link_context context;
    context.port = controller.port;
    context.exchange_timeout_ms = controller.timeout_ms.load();
    context.hang_up_is_loss = true;
    context.debt = &controller.debt;
    context.ahead_of_debt = true;
    return context;
}

void write_pending_stops(dcaxis_controller& controller) {
    while (controller.stop_pending.load() && try_take_turn(controller)) {
        while (controller.stop_pending.exchange(false)) {
            if (!simple_command_at_once(controller.port, "stop", controller.debt, controller.timeout_ms.load())) {
                controller.stop_pending.store(true);
                give_turn(controller);
                return;
            }
        }
        give_turn(controller);
    }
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

controller_call::controller_call(dcaxis_controller& controller, const char* operation, const char* object)
    : controller_(controller), operation_(operation), object_(object), route_(&process_sink) {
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
    context_.debt = &controller.debt;
}

controller_call::~controller_call() { hand_on(controller_); }

dcaxis_result controller_call::finish(dcaxis_result result) {
    context_.detail.result = result;
    keep_outcome(controller_, context_.detail);
    if (operation_) log_outcome(controller_.path.c_str(), operation_, object_, context_.detail);
    return result;
}

}  // namespace dcaxis::core
