// Built twice by the tests, and never linked: once with the library lock held
// around the call, which must compile, and once without, which clang's
// thread-safety analysis must refuse. The one difference is the hold.
#include "commands/internal.h"
#include "link/lock.h"

int32_t status_of(int32_t device) {
#ifdef DCAXIS_HOLD_THE_LOCK
    const dcaxis::lock_hold hold;
#endif
    status_t status{};
    return dcaxis::read_status(device, &status);
}
