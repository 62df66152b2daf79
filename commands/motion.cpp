// The action commands: eight without data, and the two moves with one 32-bit
// argument, all answered by the bare echo of their code.
#include "include/dcaxis.h"
#include "link/frames.h"
#include "link/lock.h"

namespace dcaxis {
namespace {

int32_t send_simple(int32_t device, command_code code) {
    const lock_hold hold;
    if (hold.refused()) return DCAXIS_FAILED;
    return simple_command(device, code);
}

int32_t send_move(int32_t device, command_code code, int32_t argument) {
    uint8_t payload[4];
    write_u32(payload, static_cast<uint32_t>(argument));
    const lock_hold hold;
    if (hold.refused()) return DCAXIS_FAILED;
    return set_command(device, code, payload, sizeof payload);
}

}  // namespace
}  // namespace dcaxis

using namespace dcaxis;

DCAXIS_API int32_t command_stop(int32_t device) { return send_simple(device, "stop"); }
DCAXIS_API int32_t command_zero(int32_t device) { return send_simple(device, "zero"); }
DCAXIS_API int32_t command_home(int32_t device) { return send_simple(device, "home"); }
DCAXIS_API int32_t command_left(int32_t device) { return send_simple(device, "left"); }
// The controller's codes are always four letters.
DCAXIS_API int32_t command_right(int32_t device) { return send_simple(device, "rigt"); }
DCAXIS_API int32_t command_read_settings(int32_t device) { return send_simple(device, "read"); }
DCAXIS_API int32_t command_save_settings(int32_t device) { return send_simple(device, "save"); }
DCAXIS_API int32_t command_calibrate(int32_t device) { return send_simple(device, "calb"); }

DCAXIS_API int32_t command_move(int32_t device, int32_t position) { return send_move(device, "move", position); }
DCAXIS_API int32_t command_movr(int32_t device, int32_t offset) { return send_move(device, "movr", offset); }
