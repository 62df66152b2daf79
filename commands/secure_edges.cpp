// Secure and edges settings. The edges group's two 32-bit values sit at
// payload bytes 2 and 6, unaligned, right behind its two single bytes.
#include "include/dcaxis.h"
#include "link/records.h"

namespace dcaxis {
namespace {

constexpr field secure_fields[] = {{0, wire::u16}, {2, wire::u16}, {4, wire::u16}};
constexpr record_group secure_group{"gsec", "ssec", 6, secure_fields};
static_assert(well_formed(secure_group));

constexpr field edges_fields[] = {{0, wire::u8}, {1, wire::u8}, {2, wire::bits32}, {6, wire::bits32}};
constexpr record_group edges_group{"geds", "seds", 10, edges_fields};
static_assert(well_formed(edges_group));

}  // namespace
}  // namespace dcaxis

using namespace dcaxis;

DCAXIS_API int32_t get_secure_settings(int32_t device, int32_t* setting1, int32_t* setting2, int32_t* setting3) {
    return get_scalars(device, secure_group, {setting1, setting2, setting3});
}
DCAXIS_API int32_t set_secure_settings(int32_t device, int32_t setting1, int32_t setting2, int32_t setting3) {
    return set_scalars(device, secure_group, {setting1, setting2, setting3});
}

DCAXIS_API int32_t get_edges_settings(int32_t device, int32_t* setting1, int32_t* setting2, int32_t* setting3,
                                      int32_t* setting4) {
    return get_scalars(device, edges_group, {setting1, setting2, setting3, setting4});
}
DCAXIS_API int32_t set_edges_settings(int32_t device, int32_t setting1, int32_t setting2, int32_t setting3,
                                      int32_t setting4) {
    return set_scalars(device, edges_group, {setting1, setting2, setting3, setting4});
}
