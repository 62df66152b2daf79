#include "cli/core/results.h"

#include <cstdio>

namespace dcaxis::cli {
namespace {

std::string hex_bytes(const uint8_t* bytes, uint32_t count) {
    std::string text;
    char byte[4];
    // At most eight bytes are shown, whatever count says. The buffer fits one step exactly: a
    // space, two digits and the terminator, so 0x01 and 0xA0 give "01 A0".
    for (uint32_t i = 0; i < count && i < 8; ++i) {
        std::snprintf(byte, sizeof byte, "%s%02X", i ? " " : "", bytes[i]);
        text += byte;
    }
    return text;
}

std::string seconds(uint32_t milliseconds) {
    char text[32];
    // Dividing by 1000.0 keeps the fraction: 1500 gives "1.5 s".
    std::snprintf(text, sizeof text, "%.1f s", milliseconds / 1000.0);
    return text;
}

}  // namespace

std::string outcome_words(const dcaxis_outcome& o, const std::string& path, uint32_t timeout_ms) {
    // Windows ends its texts with a line end.
    std::string system = o.system_text[0] ? std::string(o.system_text) : "error " + std::to_string(o.system_code);
    while (!system.empty() && (system.back() == '\n' || system.back() == '\r' || system.back() == ' ')) system.pop_back();
    switch (o.result) {
    case DCAXIS_DONE: return "ok";
    case DCAXIS_NO_REPLY: return "no reply from the controller on " + path + " after " + seconds(timeout_ms);
    case DCAXIS_SHORT_REPLY:
        return "short reply: " + std::to_string(o.received) + " of " + std::to_string(o.expected) + " bytes";
    case DCAXIS_WRONG_ECHO: return "wrong echo: " + hex_bytes(o.came, o.came_length) + " came";
    case DCAXIS_CHECKSUM_MISMATCH: {
        char text[96];
        std::snprintf(text, sizeof text, "checksum mismatch: 0x%04X came, the data give 0x%04X", o.checksum_read,
                      o.checksum_computed);
        return text;
    }
    case DCAXIS_PORT_ERROR: return path + ": " + system;
    // A reopen that found nothing says why in its reason.
    case DCAXIS_LOST: return "device lost (" + (o.system_text[0] || !o.reason[0] ? system : std::string(o.reason)) + ")";
    case DCAXIS_NOT_THIS_MAKE: return path + " answers, but not as a controller of this make that is ready";
    case DCAXIS_BAD_ARGUMENT: return std::string("refused: ") + o.reason;
    case DCAXIS_DAMAGED_IMAGE:
        return "damaged image" + (o.image_line > 0 ? " at line " + std::to_string(o.image_line) : std::string()) +
               ": " + o.reason;
    case DCAXIS_CANCELLED: return "cancelled";
    }
    return dcaxis_result_text(o.result);
}

std::string last_outcome_words(const dcaxis_controller* device) {
    dcaxis_outcome outcome{};
    dcaxis_last_outcome(device, &outcome);
    return outcome_words(outcome, dcaxis_path(device), dcaxis_timeout(device));
}

}  // namespace dcaxis::cli
