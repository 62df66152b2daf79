// Finding a controller again after its port was lost: by its serial number,
// on whatever port it has now, then one status reading and nothing else.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/groups.h"
#include "commands/internal.h"
#include "core/controller.h"
#include "core/tables.h"
#include "devices/connection.h"
#include "devices/discovery.h"
#include "link/exchange.h"
#include "platform/platform.h"

using namespace dcaxis;

namespace dcaxis::core {

// The caller must pass as many values as the group holds: one for the serial number, nine for the
// status. Any other group leaves the controller as it was.
void note_reading(dcaxis_controller& controller, dcaxis_group group, const int32_t* values) {
    if (group == DCAXIS_GROUP_SERIAL_NUMBER) {
        controller.serial_known = true;
        // The number is kept as unsigned bits, so a reading of -1 is stored as 4294967295;
        // open_if_it_is casts its reading the same way before it compares.
        controller.serial_number = static_cast<uint32_t>(values[0]);
    } else if (group == DCAXIS_GROUP_STATUS) {
        controller.status_known = true;
        std::memcpy(controller.last_status.data(), values, sizeof controller.last_status);
    }
}

}  // namespace dcaxis::core

namespace {

// Between two rounds of looking: short beside the seconds a device takes to
// come back, long beside what a round of opens costs the host.
constexpr uint32_t round_pause_ms = 50;

constexpr std::size_t state_index = 0, position_index = 3;  // in the status table's order
// Nine int32_t and no padding: this lets a status_t be copied whole into the report's array and
// indexed there.
static_assert(sizeof(status_t) == 9 * sizeof(int32_t));

bool is_ready(int32_t state) { return state >= 1 && state <= 3; }

// The port at `path` when a controller of this make with `serial_number`
// answers there, opened as the controller's own port (cuttable, the
// object's time-out); -1 otherwise, with nothing left open.
int32_t open_if_it_is(const char* path, uint32_t serial_number, uint32_t timeout_ms) {
    // The probe opens and closes the port by itself and puts back the settings of a device that is
    // not a controller's, so only a port that passed it is opened with the controller's own
    // time-out.
    if (!port_may_be_probed(path) || probe_port(path, nullptr) != DCAXIS_DONE) return -1;
    dcaxis_outcome opened{};
    const int32_t port = open_port_for(path, timeout_ms, nullptr, true, &opened);
    if (port == -1) return -1;
    link_context asking;
    asking.port = port;
    asking.exchange_timeout_ms = timeout_ms;
    asking.hang_up_is_loss = true;
    int32_t number = 0;
    const record_group* serial_group = core::group_table(DCAXIS_GROUP_SERIAL_NUMBER);
    // The probe shows only the make, so the serial number decides here. A failed reading counts as
    // another controller, and its details stay in `asking`, out of the call's outcome.
    if (read_group(asking, *serial_group, &number) == DCAXIS_DONE && static_cast<uint32_t>(number) == serial_number)
        return port;
    close_port(port);
    return -1;
}

void copy_path(char (&to)[256], const std::string& from) { std::snprintf(to, sizeof to, "%s", from.c_str()); }

}  // namespace

extern "C" {

// Searches in rounds until the serial number answers or the wait is over, then adopts the port and
// compares a fresh status with the last one noted. After DCAXIS_LOST the port is -1 but the path
// and serial number remain, so the call can be repeated.
DCAXIS_CORE_API dcaxis_result dcaxis_reopen(dcaxis_controller* controller, uint32_t wait_ms,
                                            dcaxis_reopen_report* report) {
    if (report) *report = dcaxis_reopen_report{};
    if (!controller) return DCAXIS_BAD_ARGUMENT;
    core::controller_call call(*controller, "reopen");
    link_context& context = call.context();
    if (!controller->serial_known) {
        std::snprintf(context.detail.reason, sizeof context.detail.reason,
                      "its serial number is not known: open it by serial number or read it first");
        return call.finish(DCAXIS_BAD_ARGUMENT);
    }
    // The old handle goes first, since the device may return at the same path. The call's context
    // has its own copy of the number and must forget it too.
    if (controller->port != -1) {
        platform::port_close(controller->port);
        controller->port = -1;
        context.port = -1;
    }

    // The clock counts whole milliseconds from a moment inside the current
    // one: one more, so that the wait is never shorter than asked.
    const uint64_t deadline = platform::monotonic_ms() + wait_ms + (wait_ms > 0 ? 1 : 0);
    const uint32_t timeout_ms = controller->timeout_ms.load();
    std::string found_path;
    int32_t port = -1;
    for (;;) {
        std::vector<std::string> candidates;
        try {
            // The known path leads and does not depend on the listing. The list is rebuilt each
            // round because ports come and go meanwhile.
            candidates.push_back(controller->path);
            char** paths = nullptr;
            int32_t count = 0;
            // Only lists, without probing. If it fails, count and paths keep their 0 and null,
            // which the loop and free_port_list accept.
            enumerate_host_ports(&count, &paths, false);
            for (int32_t i = 0; i < count; ++i)
                if (paths[i] != controller->path) candidates.emplace_back(paths[i]);
            free_port_list(count, paths);
        } catch (const std::bad_alloc&) {
        }
        for (const std::string& path : candidates) {
            if (context.cut_now()) return call.finish(DCAXIS_CANCELLED);
            port = open_if_it_is(path.c_str(), controller->serial_number, timeout_ms);
            if (port != -1) {
                found_path = path;
                break;
            }
        }
        if (port != -1) break;
        const uint64_t now = platform::monotonic_ms();
        // Tested after a full round, so a wait of 0 still tries each candidate once, and a round
        // under way may outlast the wait.
        if (now >= deadline) {
            std::snprintf(context.detail.reason, sizeof context.detail.reason,
                          "no controller with serial number %u answered within %u ms",
                          static_cast<unsigned>(controller->serial_number), static_cast<unsigned>(wait_ms));
            return call.finish(DCAXIS_LOST);
        }
        const uint64_t left = deadline - now;
        // With 20 ms left the pause is 20, not 50, and one last round follows it.
        if (pause(context, static_cast<uint32_t>(left < round_pause_ms ? left : round_pause_ms)) != DCAXIS_DONE)
            return call.finish(DCAXIS_CANCELLED);
    }

    dcaxis_reopen_report found{};
    copy_path(found.path_before, controller->path);
    copy_path(found.path_now, found_path);
    // Compared before the assignment below overwrites the old path.
    found.port_changed = found_path != controller->path;
    try {
        controller->path = found_path;
    } catch (const std::bad_alloc&) {
        // The controller does not own the new port yet, so it is closed here; the controller keeps
        // its old path and port -1.
        close_port(port);
        std::snprintf(context.detail.reason, sizeof context.detail.reason, "out of memory");
        return call.finish(DCAXIS_PORT_ERROR);
    }
    controller->port = port;
    context.port = port;

    // What the controller is doing now, before anything could change it.
    status_t status{};
    // On failure the new port stays with the controller, while the report stays zeroed and the
    // last status as it was.
    if (const dcaxis_result reading = read_status(context, &status); reading != DCAXIS_DONE)
        return call.finish(reading);
    std::memcpy(found.status, &status, sizeof found.status);
    found.state_now = found.status[state_index];
    found.position_now = found.status[position_index];
    if (controller->status_known) {
        found.status_known = 1;
        found.state_before = controller->last_status[state_index];
        found.position_before = controller->last_status[position_index];
        found.position_jumped = found.position_before != found.position_now;
        // Ready before and not now: from 2 to 0 counts as a restart, from 0 to 0 does not.
        found.restarted = is_ready(found.state_before) && !is_ready(found.state_now);
    }
    // Only after the comparison, as this overwrites last_status.
    core::note_reading(*controller, DCAXIS_GROUP_STATUS, found.status);
    if (report) *report = found;
    return call.finish(DCAXIS_DONE);
}

// Returns the full length without the terminator, even when the text is cut: 40 characters into a
// capacity of 10 store 9 and return 40. A null text or zero capacity just measures.
DCAXIS_CORE_API size_t dcaxis_reopen_text(const dcaxis_reopen_report* report, char* text, size_t capacity) {
    if (!report) return 0;
    try {
    std::string line = std::string("back on ") + report->path_now;
    if (report->port_changed) line += std::string(" (was ") + report->path_before + ")";
    bool changed = false;
    if (report->position_jumped) {
        line += "; the position jumped from " + std::to_string(report->position_before) + " to " +
                std::to_string(report->position_now);
        changed = true;
    }
    if (report->restarted) {
        line += "; the controller restarted (state " + std::to_string(report->state_now) + ", it waits for its init)";
        changed = true;
    }
    // With no earlier status there is nothing to compare, so the line gives the present position
    // instead.
    if (!changed)
        line += report->status_known ? std::string("; state and position as before")
                                     : "; at position " + std::to_string(report->position_now);
    if (text && capacity > 0) std::snprintf(text, capacity, "%s", line.c_str());
    return line.size();
    } catch (const std::bad_alloc&) {
        if (text && capacity > 0) text[0] = '\0';
        return 0;
    }
}

}  // extern "C"
