/* A second program using the library, for the tests of the system-wide lock.
 *   test_helper idle            load the library and exit
 *   test_helper stay            load the library, say "loaded", and keep it
 *                               loaded until standard input ends
 *   test_helper hold PATH       open PATH, say "opened", then send one command
 *                               (the test keeps the controller silent and kills us)
 *   test_helper hammer PATH N   send N move commands, print "ok K" with K successes
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dcaxis.h"

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "idle") == 0) return 0;
    if (argc >= 2 && strcmp(argv[1], "stay") == 0) {
        printf("loaded\n");
        fflush(stdout);
        while (getchar() != EOF) {
        }
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "hold") == 0) {
        int32_t device = open_raw_device(argv[2]);
        if (device == DCAXIS_NO_DEVICE) return 2;
        printf("opened\n");
        fflush(stdout);
        command_stop(device);
        close_device(device);
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "hammer") == 0) {
        int32_t device = open_raw_device(argv[2]);
        if (device == DCAXIS_NO_DEVICE) return 2;
        int count = atoi(argv[3]), good = 0;
        for (int i = 0; i < count; ++i)
            if (command_move(device, i) == DCAXIS_OK) ++good;
        close_device(device);
        printf("ok %d\n", good);
        return 0;
    }
    return 1;
}
