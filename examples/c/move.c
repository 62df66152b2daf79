/* Moves the axis to a position and waits until the move has ended.
 * usage: move PORT POSITION */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <dcaxis.h>

static void sleep_ms(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: move PORT POSITION\n");
        return 1;
    }
    const int32_t target = (int32_t)strtol(argv[2], NULL, 0);
    int32_t device = open_device(argv[1]);
    if (device == DCAXIS_NO_DEVICE) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    int code = 2;
    /* command_move returns once the controller has taken the command; the
     * status record tells when the axis is there: status3 is the position,
     * status4 the speed. */
    if (command_move(device, target) == DCAXIS_OK) {
        printf("moving to %d\n", (int)target);
        for (int poll = 0; poll < 600; ++poll) { /* 30 seconds at most */
            status_t status;
            int32_t result = get_status(device, &status);
            if (result != DCAXIS_OK) {
                fprintf(stderr, "status failed: %d\n", (int)result);
                break;
            }
            if (status.status3 == target && status.status4 == 0) {
                printf("stopped at %d\n", (int)status.status3);
                code = 0;
                break;
            }
            sleep_ms(50);
        }
        if (code != 0) command_stop(device);
    } else {
        fprintf(stderr, "move failed\n");
    }
    close_device(device);
    return code;
}
