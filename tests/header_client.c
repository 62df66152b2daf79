/* A client that uses the header's records and functions, compiled in each
 * language standard a client may use (tests/CMakeLists.txt): the header must
 * not need more than the standard that includes it. */
#include "dcaxis.h"

int32_t poll_position(int32_t device) {
    status_t status;
    if (get_status(device, &status) != DCAXIS_OK) return 0;
    return status.status3;
}
