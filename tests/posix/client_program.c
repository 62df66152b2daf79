/* A client program for what the library does outside a test's own process:
 *   client_program poll-at-exit PATH   a second thread polls the status of PATH
 *                                      while main returns; prints
 *                                      "calls N failures F" once the exit
 *                                      handlers have run with the thread inside
 *   client_program close-own           close_device() on its own standard
 *                                      input, standard error and a file; prints
 *                                      "DESCRIPTOR RESULT OPEN" for each
 */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "dcaxis.h"

static int32_t device = DCAXIS_NO_DEVICE;
static pthread_t poller;
static atomic_int calls, failures;
static atomic_bool stopping;

static void* poll_status(void* unused) {
    (void)unused;
    while (!atomic_load(&stopping)) {
        status_t status;
        if (get_status(device, &status) != DCAXIS_OK) atomic_fetch_add(&failures, 1);
        atomic_fetch_add(&calls, 1);
    }
    return NULL;
}

/* Registered before the library's first call, so it runs after the exit
 * handlers that call registered (the library's statics among them) and before
 * the library is unloaded. The thread must have made calls in between. */
static void after_exit_handlers(void) {
    const int seen = atomic_load(&calls);
    while (atomic_load(&calls) < seen + 3) {
    }
    atomic_store(&stopping, 1);
    pthread_join(poller, NULL);
    printf("calls %d failures %d\n", atomic_load(&calls), atomic_load(&failures));
    fflush(stdout);
}

static int poll_at_exit(const char* path) {
    if (atexit(after_exit_handlers) != 0) return 3;
    device = open_raw_device(path);
    if (device == DCAXIS_NO_DEVICE) return 2;
    if (pthread_create(&poller, NULL, poll_status, NULL) != 0) return 3;
    while (atomic_load(&calls) < 1) {
    }
    return 0; /* the poller is still running */
}

static int close_own(void) {
    FILE* file = tmpfile();
    if (file == NULL) return 3;
    const int descriptors[] = {0, 2, fileno(file)};
    for (int i = 0; i < 3; ++i) {
        const int32_t result = close_device(descriptors[i]);
        struct stat info;
        printf("%d %d %d\n", descriptors[i], (int)result, fstat(descriptors[i], &info) == 0);
    }
    fflush(stdout);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "poll-at-exit") == 0) return poll_at_exit(argv[2]);
    if (argc == 2 && strcmp(argv[1], "close-own") == 0) return close_own();
    return 1;
}
