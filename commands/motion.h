// The action commands and the two moves.
#pragma once

#include <cstdint>

#include "link/frames.h"

namespace dcaxis {

dcaxis_result send_action(link_context& context, dcaxis_action action);

enum class move_kind { absolute, relative };  // "move", "movr"
dcaxis_result send_move(link_context& context, move_kind kind, int32_t argument);

}  // namespace dcaxis
