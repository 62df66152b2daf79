/* A second program using the library, for the tests of the system-wide lock.
 *   test_helper idle            load the library and exit
 *   test_helper stay            load the library, say "loaded", and keep it
 *                               loaded until standard input ends
 *   test_helper hold PATH       open PATH, say "opened", then send one command
 *                               and say "done R" with its result (the tests
 *                               keep the controller slow or silent, and may
 *                               kill us)
 *   test_helper update PATH     the same with a firmware update of two sections
 *   test_helper hammer PATH N   send N move commands, print "ok K" with K successes
 *   test_helper semaphore-alone take the lock's semaphore without its holder's
 *                               mark, as a program that knows only the
 *                               semaphore does (or one that died between the
 *                               two), say "taken" and wait for standard input
 *                               to end
 *   test_helper mark-alone      the same with the mark alone
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dcaxis.h"
#include "tests/support/raw_lock.h"

static void say(const char* text, int value, int with_value) {
    if (with_value)
        printf("%s %d\n", text, value);
    else
        printf("%s\n", text);
    fflush(stdout);
}

static void wait_for_end_of_input(void) {
    while (getchar() != EOF) {
    }
}

int main(int argc, char** argv) {
    static const char image[] = "@0000C000\n31 40\n@0000FFFE\n00 C0\nq\n";
    if (argc >= 2 && strcmp(argv[1], "idle") == 0) return 0;
    if (argc >= 2 && strcmp(argv[1], "stay") == 0) {
        say("loaded", 0, 0);
        wait_for_end_of_input();
        return 0;
    }
    if (argc >= 3 && (strcmp(argv[1], "hold") == 0 || strcmp(argv[1], "update") == 0)) {
        int32_t device = open_raw_device(argv[2]);
        if (device == DCAXIS_NO_DEVICE) return 2;
        say("opened", 0, 0);
        int32_t result = strcmp(argv[1], "hold") == 0
                             ? command_stop(device)
                             : command_update_firmware(device, image, (int32_t)(sizeof image - 1));
        say("done", result, 1);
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
        say("ok", good, 1);
        return 0;
    }
    if (argc >= 2 && (strcmp(argv[1], "semaphore-alone") == 0 || strcmp(argv[1], "mark-alone") == 0)) {
        int taken = strcmp(argv[1], "semaphore-alone") == 0 ? take_semaphore_alone() : take_mark_alone();
        if (!taken) return 3;
        say("taken", 0, 0);
        wait_for_end_of_input();
        return 0;
    }
    return 1;
}
