// The action commands: nine without data, and the two moves with one 32-bit
// argument, all answered by the bare echo of their code.
#include "commands/motion.h"

namespace dcaxis {
namespace {

// Indexed by dcaxis_action. The controller's codes are always four letters:
// "rigt", not "right".
constexpr char action_codes[][code_length + 1] = {"stop", "zero", "home", "left", "rigt",
                                                  "read", "save", "calb", "init"};
static_assert(std::size(action_codes) == DCAXIS_INIT + 1);

}  // namespace

dcaxis_result send_action(link_context& context, dcaxis_action action) {
    const auto index = static_cast<unsigned>(action);
    if (index >= std::size(action_codes)) return note(context, DCAXIS_BAD_ARGUMENT);
    return simple_command(context, action_codes[index]);
}

dcaxis_result send_move(link_context& context, move_kind kind, int32_t argument) {
    uint8_t payload[4];
    write_u32(payload, static_cast<uint32_t>(argument));
    return set_command(context, kind == move_kind::absolute ? "move" : "movr", payload, sizeof payload);
}

}  // namespace dcaxis
