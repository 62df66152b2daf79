/* A short tour of the library against a controller at the given port path:
 * open it, send a few motion commands, close it. */
#include <stdio.h>

#include "dcaxis.h"

static int report(const char* what, int32_t result) {
    printf("%-28s %s (%d)\n", what, result == DCAXIS_OK ? "ok" : "failed", (int)result);
    return result == DCAXIS_OK ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: dcaxis-demo PORT\n");
        return 1;
    }
    int32_t device = open_raw_device(argv[1]);
    if (device == DCAXIS_NO_DEVICE) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    printf("opened %s\n", argv[1]);
    int failures = 0;
    failures += report("zero the position", command_zero(device));
    failures += report("move to 12000", command_move(device, 12000));
    failures += report("move back by 2000", command_movr(device, -2000));
    failures += report("stop", command_stop(device));
    failures += report("home", command_home(device));
    failures += report("close", close_device(device));
    return failures == 0 ? 0 : 2;
}
