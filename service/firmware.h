// Writing firmware through the boot loader, writing its key, and asking it
// whether it holds a firmware. Each runs within one call, waits included, so
// no other caller can slip a frame in between the reset and the boot loader
// session that follows it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/context.h"

namespace dcaxis {

struct update_progress {
    dcaxis_progress_fn report = nullptr;
    void* context = nullptr;
    uint32_t total = 0;
};

// The whole image's check, sending nothing: done, or a damaged image with
// its line logged as the update would have failed with it.
dcaxis_result refuse_damaged_image(link_context& context, const uint8_t* image, std::size_t size);

// Reset, connect, every line, disconnect. A cut or the first report's refusal
// before the reset cancels; from the reset on, nothing does. `progress` may be null.
dcaxis_result update_firmware(link_context& context, const uint8_t* image, std::size_t size,
                              const update_progress* progress);

dcaxis_result send_key(link_context& context, uint32_t key);

// *present 1 or 0 on done; untouched otherwise.
dcaxis_result query_firmware(link_context& context, uint8_t* present);

}  // namespace dcaxis
