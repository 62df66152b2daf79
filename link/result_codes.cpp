/*
 * Turns an outcome into a caller's result code by table lookup: the outcome picks the row, the
 * protocol family the column, and whatever falls outside either gives DCAXIS_FAILED.
 */
#include "link/result_codes.h"

#include "include/dcaxis.h"

namespace dcaxis {
namespace {

// The same outcome can differ by column: a missing reply is DCAXIS_FAILED under normal but
// DCAXIS_BAD_DATA under service.
struct codes {
    int32_t normal, service, handshake;
};

// Indexed by dcaxis_result.
constexpr codes table[DCAXIS_RESULT_COUNT] = {
    /* done              */ {DCAXIS_OK, DCAXIS_OK, DCAXIS_OK},
    /* no reply          */ {DCAXIS_FAILED, DCAXIS_BAD_DATA, DCAXIS_FAILED},
    /* short reply       */ {DCAXIS_FAILED, DCAXIS_BAD_DATA, DCAXIS_FAILED},
    /* wrong echo        */ {DCAXIS_FAILED, DCAXIS_BAD_DATA, DCAXIS_FAILED},
    /* checksum mismatch */ {DCAXIS_BAD_DATA, DCAXIS_BAD_DATA, DCAXIS_FAILED},
    /* port error        */ {DCAXIS_FAILED, DCAXIS_FAILED, DCAXIS_FAILED},
    /* device lost       */ {DCAXIS_DEVICE_LOST, DCAXIS_DEVICE_LOST, DCAXIS_FAILED},
    /* not this make     */ {DCAXIS_DEVICE_LOST, DCAXIS_DEVICE_LOST, DCAXIS_FAILED},
    /* bad argument      */ {DCAXIS_BAD_DATA, DCAXIS_BAD_DATA, DCAXIS_FAILED},
    /* damaged image     */ {DCAXIS_BAD_DATA, DCAXIS_BAD_DATA, DCAXIS_FAILED},
    /* cancelled         */ {DCAXIS_FAILED, DCAXIS_FAILED, DCAXIS_FAILED},
};

}  // namespace

int32_t result_code(dcaxis_result result, code_family family) {
    // Unsigned, so a negative value becomes a huge index and one comparison rejects both ends.
    const auto index = static_cast<unsigned>(result);
    if (index >= DCAXIS_RESULT_COUNT) return DCAXIS_FAILED;
    const codes& row = table[index];
    switch (family) {
    case code_family::normal: return row.normal;
    case code_family::service: return row.service;
    case code_family::handshake: return row.handshake;
    }
    // Reached only when family holds a value that is none of its enumerators.
    return DCAXIS_FAILED;
}

}  // namespace dcaxis
