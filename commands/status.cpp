// The status record ("gets"). Its words do not come in record order: status2
// is the word at offset 14, after the four signed words, of which status5 and
// status6 take the middle two crosswise; the payload's last two bytes (16-17)
// are not read, and `reserved` has no payload bytes and always reads 0.
#include <cstring>

#include "commands/groups.h"
#include "commands/internal.h"
#include "link/result_codes.h"

namespace dcaxis {

constexpr field status_fields[] = {
    {0, wire::u8, "state"},
    {1, wire::u8, "status1"},
    {14, wire::u16, "status2"},
    {2, wire::bits32, "status3"},
    {6, wire::s16, "status4"},
    {10, wire::s16, "status5"},
    {8, wire::s16, "status6"},
    {12, wire::s16, "status7"},
    {0, wire::none, "reserved"},
};
static_assert(std::size(status_fields) * sizeof(int32_t) == sizeof(status_t));

constexpr record_group status_group{"gets", "", 18, status_fields};
static_assert(well_formed(status_group));

dcaxis_result read_status(link_context& context, status_t* status) {
    int32_t values[std::size(status_fields)];
    const dcaxis_result outcome = read_group(context, status_group, values);
    if (outcome == DCAXIS_DONE || outcome == DCAXIS_CHECKSUM_MISMATCH) std::memcpy(status, values, sizeof values);
    return outcome;
}

int32_t read_status(int32_t device, status_t* status) {
    link_context context;
    context.port = device;
    return result_code(read_status(context, status));
}

}  // namespace dcaxis
