#include "cli/core/results.h"

#include <dcaxis.h>

namespace dcaxis::cli {

std::string result_words(int32_t result) {
    switch (result) {
    case DCAXIS_OK: return "ok";
    case DCAXIS_FAILED: return "no answer or wrong echo";
    case DCAXIS_BAD_DATA: return "checksum mismatch or data refused";
    case DCAXIS_DEVICE_LOST: return "device lost";
    default: return "unknown result " + std::to_string(result);
    }
}

int32_t classify_result(int32_t result, const std::string& path) {
    if (result == DCAXIS_FAILED && !path.empty() && !port_present(path)) return DCAXIS_DEVICE_LOST;
    return result;
}

}  // namespace dcaxis::cli
