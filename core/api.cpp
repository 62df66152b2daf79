// The core's C interface (include/dcaxis_core.h): each function takes the
// controller's turn, runs the operation of link/, commands/, devices/ or
// service/ in the call's context, and keeps its outcome.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "commands/internal.h"
#include "commands/motion.h"
#include "core/controller.h"
#include "core/tables.h"
#include "devices/connection.h"
#include "devices/discovery.h"
#include "link/exchange.h"
#include "platform/platform.h"
#include "service/firmware.h"
#include "service/service_frames.h"

using namespace dcaxis;
using dcaxis::core::controller_call;

namespace {

// Operations on an open controller share one path: a controller_call takes the turn, drops an
// earlier cut and sends a pending stop, the operation fills the call's context, and finish() keeps
// the outcome for the calling thread. The turn is handed on when the controller_call is destroyed.
// Functions that have no controller yet report through their `detail` argument instead.
// dcaxis_stop_now and dcaxis_interrupt do not wait for the turn; they set atomics and signal the
// wake, so that a call in flight can end early. dcaxis_close deletes the controller, so it has to
// be the last use of it.
constexpr uint32_t min_timeout_ms = 1, max_timeout_ms = 3600000;

// An outcome found before any call could be made (no controller yet).
dcaxis_result refused(dcaxis_outcome* detail, dcaxis_result result, const char* reason) {
    // `detail` is optional; without it the return value alone carries the refusal.
    if (detail) {
        *detail = dcaxis_outcome{};
        detail->result = result;
        std::snprintf(detail->reason, sizeof detail->reason, "%s", reason);
    }
    return result;
}

// The reason has to be in the context before finish() runs, because finish() copies the context's
// detail into the thread's kept outcome and logs it.
dcaxis_result bad_argument(controller_call& call, const char* reason) {
    std::snprintf(call.context().detail.reason, sizeof call.context().detail.reason, "%s", reason);
    return call.finish(DCAXIS_BAD_ARGUMENT);
}

// The names of calls in their outcomes' log lines.
const char* action_name(dcaxis_action action) {
    static const char* const names[] = {"stop",           "zero",          "home",      "left", "right",
                                        "read settings",  "save settings", "calibrate", "init"};
    // This checks the number of names, not their order: a new action needs its name at the index
    // of its enum value.
    static_assert(sizeof names / sizeof names[0] == DCAXIS_INIT + 1, "a name for each action");
    // A negative value becomes a huge unsigned one, so one comparison covers both ends: -1 turns
    // into 4294967295 and yields "action".
    const auto index = static_cast<unsigned>(action);
    return index < sizeof names / sizeof names[0] ? names[index] : "action";
}

// A call is named before its group is checked, so a value outside the enum still needs a printable
// name.
const char* group_name(dcaxis_group group) {
    const dcaxis_group_info* info = core::describe_group(group);
    return info ? info->name : "a group";
}

// Also takes a controller whose opening stopped half way: -1 and 0 are the members' initial values
// and mean there is nothing to close. The pointer is dead afterwards.
void close_controller(dcaxis_controller* controller) {
    if (controller->port != -1) platform::port_close(controller->port);
    if (controller->wake != 0) platform::wake_close(controller->wake);
    delete controller;
}

}  // namespace

extern "C" {

DCAXIS_CORE_API const char* dcaxis_result_text(dcaxis_result result) {
    // Ordered by the values of dcaxis_result. The size is fixed by DCAXIS_RESULT_COUNT, so a
    // result added without its text would leave a null pointer at the end.
    static const char* const texts[DCAXIS_RESULT_COUNT] = {
        "done",
        "no reply",
        "short reply",
        "wrong echo",
        "checksum mismatch",
        "port error",
        "device lost",
        "not a controller of this make",
        "bad argument",
        "damaged firmware image",
        "cancelled",
    };
    const auto index = static_cast<unsigned>(result);
    return index < DCAXIS_RESULT_COUNT ? texts[index] : "unknown result";
}

DCAXIS_CORE_API void dcaxis_set_log(dcaxis_log_fn sink, dcaxis_log_level level, void* context) {
    core::process_sink = log_sink{sink, level, context};
}

DCAXIS_CORE_API dcaxis_result dcaxis_open(const char* path, int32_t raw, dcaxis_controller** controller,
                                          dcaxis_outcome* detail) {
    if (!controller) return refused(detail, DCAXIS_BAD_ARGUMENT, "no output for the controller");
    *controller = nullptr;
    if (!path) return refused(detail, DCAXIS_BAD_ARGUMENT, "no path");
    dcaxis_controller* opened = new (std::nothrow) dcaxis_controller;
    if (!opened) return refused(detail, DCAXIS_PORT_ERROR, "out of memory");
    try {
        opened->path = path;
    } catch (...) {
        delete opened;
        return refused(detail, DCAXIS_PORT_ERROR, "out of memory");
    }
    dcaxis_outcome found{};
    // A port whose handshake fails is no controller of ours (a terminal, a
    // modem, another program's device): it is given back as it was found.
    platform::port_state before{};
    opened->wake = platform::wake_create();
    if (opened->wake == 0) {
        found.system_code = platform::last_error();
        platform::append_error_text(found.system_code, found.system_text, sizeof found.system_text);
    } else {
        const log_route route(&core::process_sink);
        opened->port = open_port_for(path, opened->timeout_ms.load(), raw ? nullptr : &before, true, &found);
    }
    if (opened->port == -1) {
        close_controller(opened);
        found.result = DCAXIS_PORT_ERROR;
        if (detail) *detail = found;
        return DCAXIS_PORT_ERROR;
    }
    dcaxis_result result = DCAXIS_DONE;
    if (!raw) {
        controller_call call(*opened, "open");
        result = call.finish(init_handshake(call.context()));
        if (detail) *detail = call.context().detail;
    } else if (detail) {
        *detail = dcaxis_outcome{};
    }
    if (result != DCAXIS_DONE) {
        platform::port_restore_state(opened->port, before);
        close_controller(opened);
        return result;
    }
    *controller = opened;
    return DCAXIS_DONE;
}

DCAXIS_CORE_API dcaxis_result dcaxis_open_serial(uint32_t serial_number, dcaxis_controller** controller,
                                                 dcaxis_outcome* detail) {
    if (!controller) return refused(detail, DCAXIS_BAD_ARGUMENT, "no output for the controller");
    *controller = nullptr;
    char** paths = nullptr;
    int32_t count = 0;
    if (const dcaxis_result listed = dcaxis_list_ports(1, &paths, &count); listed != DCAXIS_DONE)
        return refused(detail, listed, "");
    dcaxis_result result = DCAXIS_NOT_THIS_MAKE;
    for (int32_t i = 0; i < count && !*controller; ++i) {
        dcaxis_controller* candidate = nullptr;
        if (dcaxis_open(paths[i], 1, &candidate, nullptr) != DCAXIS_DONE) continue;
        int32_t number = 0;
        if (dcaxis_read_group(candidate, DCAXIS_GROUP_SERIAL_NUMBER, &number, 1) == DCAXIS_DONE &&
            static_cast<uint32_t>(number) == serial_number) {
            candidate->serial_known = true;
            candidate->serial_number = serial_number;
            result = dcaxis_init(candidate);
            if (detail) dcaxis_last_outcome(candidate, detail);
            if (result == DCAXIS_DONE) {
                *controller = candidate;
                break;
            }
        }
        dcaxis_close(candidate);
    }
    dcaxis_free_paths(paths, count);
    if (result == DCAXIS_NOT_THIS_MAKE) return refused(detail, result, "no controller has that serial number");
    return result;
}

DCAXIS_CORE_API void dcaxis_close(dcaxis_controller* controller) {
    if (!controller) return;
    // The turn keeps a stop that is still being sent from losing its port.
    core::take_turn(*controller);
    // The turn is not given back, because its counters go with the object. No other call may be
    // waiting for it or start later.
    close_controller(controller);
}

// The text belongs to the controller and is valid until dcaxis_close.
DCAXIS_CORE_API const char* dcaxis_path(const dcaxis_controller* controller) {
    return controller ? controller->path.c_str() : "";
}

DCAXIS_CORE_API dcaxis_result dcaxis_list_ports(int32_t probe, char*** paths, int32_t* count) {
    if (!paths || !count) return DCAXIS_BAD_ARGUMENT;
    const log_route route(&core::process_sink);
    // An empty listing is a list of no ports here, not a failure.
    enumerate_host_ports(count, paths, probe != 0);
    return DCAXIS_DONE;
}

// `count` has to be the one delivered with the list, as that many entries are freed before the
// array itself.
DCAXIS_CORE_API void dcaxis_free_paths(char** paths, int32_t count) { free_port_list(count, paths); }

DCAXIS_CORE_API void dcaxis_set_port_search_path(const char* search_path) { set_port_search_path(search_path); }

DCAXIS_CORE_API dcaxis_result dcaxis_probe(const char* path, dcaxis_outcome* detail) {
    if (!path) return refused(detail, DCAXIS_BAD_ARGUMENT, "no path");
    const log_route route(&core::process_sink);
    return probe_port(path, detail);
}

DCAXIS_CORE_API dcaxis_result dcaxis_set_timeout(dcaxis_controller* controller, uint32_t milliseconds) {
    if (!controller) return DCAXIS_BAD_ARGUMENT;
    // The null operation keeps this call out of the log; its outcome is still kept.
    controller_call call(*controller, nullptr);
    // Both limits are allowed: 1 and 3600000 pass, 0 and 3600001 are refused.
    if (milliseconds < min_timeout_ms || milliseconds > max_timeout_ms)
        return bad_argument(call, "a time-out of 1 ms to 1 hour");
    // The port's own time-outs follow, so that none of them ends a wait first.
    if (!platform::port_configure(controller->port, milliseconds)) {
        call.context().detail.system_code = platform::last_error();
        platform::append_error_text(call.context().detail.system_code, call.context().detail.system_text,
                                    sizeof call.context().detail.system_text);
        return call.finish(DCAXIS_PORT_ERROR);
    }
    // Stored only after the port has accepted the value, so a refusal leaves the old time-out in
    // force. Later calls copy it when they take their turn.
    controller->timeout_ms.store(milliseconds);
    return call.finish(DCAXIS_DONE);
}

DCAXIS_CORE_API uint32_t dcaxis_timeout(const dcaxis_controller* controller) {
    return controller ? controller->timeout_ms.load() : 0;
}

DCAXIS_CORE_API void dcaxis_stop_now(dcaxis_controller* controller) {
    if (!controller) return;
    // A signal handler must leave errno as it found it.
    const int interrupted_errno = errno;
    controller->stop_pending.store(true);
    controller->cut.store(true);
    platform::wake_signal(controller->wake);
    // No call in flight or waiting: nobody else would send it.
    core::write_pending_stops(*controller);
    errno = interrupted_errno;
}

// Ends the call in flight and sends nothing. The next call clears the cut and the wake once it has
// its turn, so an interrupt that meets no running call has no effect on it.
DCAXIS_CORE_API void dcaxis_interrupt(dcaxis_controller* controller) {
    if (!controller) return;
    controller->cut.store(true);
    platform::wake_signal(controller->wake);
}

// Takes no turn, so it answers while another thread's call is still running. The value returned is
// the kept result itself, not a sign that the lookup worked.
DCAXIS_CORE_API dcaxis_result dcaxis_last_outcome(const dcaxis_controller* controller, dcaxis_outcome* detail) {
    if (!controller) return DCAXIS_BAD_ARGUMENT;
    const dcaxis_outcome last = core::this_threads_last_outcome(*controller);
    if (detail) *detail = last;
    return last.result;
}

DCAXIS_CORE_API dcaxis_result dcaxis_command(dcaxis_controller* controller, dcaxis_action action) {
    if (!controller) return DCAXIS_BAD_ARGUMENT;
    controller_call call(*controller, action_name(action));
    // finish() runs while the turn is still held. A stop sent by the destructor comes after it and
    // leaves the outcome kept here unchanged.
    return call.finish(send_action(call.context(), action));
}

DCAXIS_CORE_API dcaxis_result dcaxis_move(dcaxis_controller* controller, int32_t position) {
    if (!controller) return DCAXIS_BAD_ARGUMENT;
    controller_call call(*controller, "move");
    return call.finish(send_move(call.context(), move_kind::absolute, position));
}

DCAXIS_CORE_API dcaxis_result dcaxis_movr(dcaxis_controller* controller, int32_t offset) {
    if (!controller) return DCAXIS_BAD_ARGUMENT;
    controller_call call(*controller, "move by");
    return call.finish(send_move(call.context(), move_kind::relative, offset));
}

// Runs the handshake that a raw dcaxis_open leaves out. On failure the controller stays open, so
// the caller can try again or close it.
DCAXIS_CORE_API dcaxis_result dcaxis_init(dcaxis_controller* controller) {
    if (!controller) return DCAXIS_BAD_ARGUMENT;
    controller_call call(*controller, "init");
    return call.finish(init_handshake(call.context()));
}

// Needs no controller and takes no turn; the result points to static data and must not be freed.
DCAXIS_CORE_API const dcaxis_group_info* dcaxis_group_describe(dcaxis_group group) {
    return core::describe_group(group);
}

DCAXIS_CORE_API dcaxis_result dcaxis_read_group(dcaxis_controller* controller, dcaxis_group group, int32_t* values,
                                                uint32_t count) {
    if (!controller) return DCAXIS_BAD_ARGUMENT;
    controller_call call(*controller, "read", group_name(group));
    const record_group* table = core::group_table(group);
    if (!table || table->get_code[0] == '\0') return bad_argument(call, "not a group that is read");
    if (!values || count != table->fields.size()) return bad_argument(call, "values: one per field of the group");
    const dcaxis_result result = call.finish(read_group(call.context(), *table, values));
    if (result == DCAXIS_DONE) core::note_reading(*controller, group, values);
    return result;
}

DCAXIS_CORE_API dcaxis_result dcaxis_write_group(dcaxis_controller* controller, dcaxis_group group,
                                                 const int32_t* values, uint32_t count) {
    if (!controller) return DCAXIS_BAD_ARGUMENT;
    controller_call call(*controller, "write", group_name(group));
    const record_group* table = core::group_table(group);
    // The set code decides here, so a group may be readable and still be refused for writing.
    if (!table || table->set_code[0] == '\0') return bad_argument(call, "not a group that is written");
    if (!values || count != table->fields.size()) return bad_argument(call, "values: one per field of the group");
    return call.finish(write_group(call.context(), *table, values));
}

DCAXIS_CORE_API dcaxis_result dcaxis_device_information(dcaxis_controller* controller, char manufacturer[5],
                                                        char short_text[3], char long_text[9]) {
    if (!controller) return DCAXIS_BAD_ARGUMENT;
    controller_call call(*controller, "read device information");
    // The sizes in the parameter list bind only the caller: the arrays arrive as plain pointers,
    // so null is all that can be checked.
    if (!manufacturer || !short_text || !long_text) return bad_argument(call, "a null text");
    return call.finish(read_device_information(call.context(), manufacturer, short_text, long_text));
}

DCAXIS_CORE_API dcaxis_result dcaxis_reset(dcaxis_controller* controller) {
    if (!controller) return DCAXIS_BAD_ARGUMENT;
    controller_call call(*controller, "reset");
    return call.finish(send_reset_frame(call.context()));
}

DCAXIS_CORE_API dcaxis_result dcaxis_update_firmware(dcaxis_controller* controller, const char* image,
                                                     uint32_t length, dcaxis_progress_fn progress, void* context) {
    if (!controller) return DCAXIS_BAD_ARGUMENT;
    controller_call call(*controller, "update firmware");
    // A null image of length 0 passes this test and is left to the image check below.
    if (!image && length > 0) return bad_argument(call, "no image");
    const auto* bytes = reinterpret_cast<const uint8_t*>(image);
    // The image is judged before update_firmware is called, so a refused one never starts an
    // update.
    if (const dcaxis_result checked = refuse_damaged_image(call.context(), bytes, length); checked != DCAXIS_DONE)
        return call.finish(checked);
    // Lives in this stack frame, so it may be used only until update_firmware returns.
    const update_progress reporting{progress, context, length};
    return call.finish(update_firmware(call.context(), bytes, length, &reporting));
}

DCAXIS_CORE_API dcaxis_result dcaxis_write_key(dcaxis_controller* controller, uint32_t key) {
    if (!controller) return DCAXIS_BAD_ARGUMENT;
    controller_call call(*controller, "write key");
    return call.finish(send_key(call.context(), key));
}

DCAXIS_CORE_API dcaxis_result dcaxis_has_firmware(dcaxis_controller* controller, int32_t* present) {
    if (!controller) return DCAXIS_BAD_ARGUMENT;
    controller_call call(*controller, "ask for firmware");
    if (!present) return bad_argument(call, "no output for the answer");
    uint8_t answer = 0;
    const dcaxis_result result = query_firmware(call.context(), &answer);
    // On failure the caller's value stays as it was, so *present means something only with
    // DCAXIS_DONE.
    if (result == DCAXIS_DONE) *present = answer;
    return call.finish(result);
}

}  // extern "C"
