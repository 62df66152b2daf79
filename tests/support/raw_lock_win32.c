/*
 * Takes one of two named kernel objects and leaves its handle open, since a named object vanishes
 * with its last handle.
 */
#include <windows.h>

#include "tests/support/raw_lock.h"

#define LOCK_NAME "whwxwE56R81F17BRR7079XAEHY5U"

int take_semaphore_alone(void) {
    HANDLE semaphore = CreateSemaphoreA(NULL, 1, 1, LOCK_NAME);
    return semaphore != NULL && WaitForSingleObject(semaphore, INFINITE) == WAIT_OBJECT_0;
}

int take_mark_alone(void) {
    HANDLE mutex = CreateMutexA(NULL, FALSE, LOCK_NAME ".holder");
    if (mutex == NULL) return 0;
    DWORD outcome = WaitForSingleObject(mutex, INFINITE);
    /* An abandoned wait also grants ownership: the earlier owner ended without releasing the
       mutex. */
    return outcome == WAIT_OBJECT_0 || outcome == WAIT_ABANDONED;
}
