// Secure and edges settings. The edges group's two 32-bit values sit at
// payload bytes 2 and 6, unaligned, right behind its two single bytes.
#include "commands/groups.h"
#include "include/dcaxis.h"

namespace dcaxis {

constexpr field secure_fields[] = {{0, wire::u16, "setting1"}, {2, wire::u16, "setting2"}, {4, wire::u16, "setting3"}};
constexpr record_group secure_group{"gsec", "ssec", 6, secure_fields};
static_assert(well_formed(secure_group));

constexpr field edges_fields[] = {
    {0, wire::u8, "setting1"}, {1, wire::u8, "setting2"}, {2, wire::bits32, "setting3"}, {6, wire::bits32, "setting4"}};
constexpr record_group edges_group{"geds", "seds", 10, edges_fields};
static_assert(well_formed(edges_group));

}  // namespace dcaxis
