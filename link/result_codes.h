// The one table from an outcome to the result codes of dcaxis.h. The two
// protocols differ in one respect: a boot loader reply that is missing,
// short or wrong is a failed check (-3), a normal one a failed exchange (-1).
#pragma once

#include <cstdint>

#include "include/dcaxis_core.h"

namespace dcaxis {

enum class code_family {
    normal,     // the four-letter commands
    service,    // the boot loader's frames
    handshake,  // the init handshake and what opens through it: 0 or -1
};

int32_t result_code(dcaxis_result result, code_family family = code_family::normal);

}  // namespace dcaxis
