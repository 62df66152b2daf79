/* A client of the library for the remote-controller test: drives a controller
 * through whatever port path it is given, then waits to be told that the
 * connection is gone and reports what the next call sees.
 *   remote_client PATH
 * Prints, one line each:
 *   opened                      open_device succeeded
 *   move R                      command_move(12000) returned R
 *   settings R A B C            set_move_settings(301, 302, 303), then
 *                               get_move_settings: its result and values
 *   waiting                     then reads a line on standard input
 *   status R                    get_status, started after that line
 * Exit status 0 when every step ran, 2 when the open failed. */
#include <stdio.h>

#include "dcaxis.h"

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    const int32_t device = open_device(argv[1]);
    if (device == DCAXIS_NO_DEVICE) return 2;
    printf("opened\n");
    printf("move %d\n", (int)command_move(device, 12000));

    int32_t a = 0, b = 0, c = 0;
    int32_t result = set_move_settings(device, 301, 302, 303);
    if (result == DCAXIS_OK) result = get_move_settings(device, &a, &b, &c);
    printf("settings %d %d %d %d\n", (int)result, (int)a, (int)b, (int)c);
    printf("waiting\n");
    fflush(stdout);

    char line[64];
    if (fgets(line, sizeof line, stdin) == NULL) return 1;
    status_t status;
    printf("status %d\n", (int)get_status(device, &status));
    close_device(device);
    return 0;
}
