/* Compiled, not run, in each C and C++ standard a client may use: the core's
 * header must stand alone. */
#include "dcaxis_core.h"

int main(void) {
    dcaxis_outcome detail;
    detail.result = DCAXIS_DONE;
    return dcaxis_result_text(detail.result) != 0 && dcaxis_group_describe(DCAXIS_GROUP_STATUS) != 0 ? 0 : 1;
}
