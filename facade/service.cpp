// The boot loader's functions of dcaxis.h: reset, firmware update, key write,
// presence query.
#include "facade/handle_call.h"
#include "service/firmware.h"
#include "service/service_frames.h"

using namespace dcaxis;
using namespace dcaxis::facade;

DCAXIS_API int32_t command_reset(int32_t device) {
    return locked(device, code_family::service, [](link_context& context) { return send_reset_frame(context); });
}

DCAXIS_API int32_t command_update_firmware(int32_t device, const char* image, int32_t length) {
    // A length the pointer cannot back would have the splitter read memory
    // that is not the image; nothing is sent then.
    if (length < 0 || (image == nullptr && length > 0)) return DCAXIS_BAD_DATA;
    const auto* bytes = reinterpret_cast<const uint8_t*>(image);
    const auto size = static_cast<std::size_t>(length);
    link_context checking = for_handle(device);
    if (const dcaxis_result checked = refuse_damaged_image(checking, bytes, size); checked != DCAXIS_DONE)
        return result_code(checked, code_family::service);
    return locked(device, code_family::service,
                  [&](link_context& context) { return update_firmware(context, bytes, size, nullptr); });
}

DCAXIS_API int32_t write_key(int32_t device, uint32_t key) {
    return locked(device, code_family::service, [&](link_context& context) { return send_key(context, key); });
}

DCAXIS_API int32_t has_firmware(int32_t device, uint8_t* present) {
    if (present == nullptr) return DCAXIS_BAD_DATA;
    return locked(device, code_family::service,
                  [&](link_context& context) { return query_firmware(context, present); });
}
