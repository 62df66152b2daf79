/* A program of the core alone (libdcaxis-core), for the tests that need a
 * process of their own:
 *   core_client PATH TIMEOUT_MS   open PATH raw, read the status once with
 *                                 that time-out, print the result's text
 *   core_client none              load the library and print "loaded"
 * It prints nothing else and sets no log sink: what the library would write
 * on its own shows on standard error. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dcaxis_core.h"

int main(int argc, char** argv) {
    dcaxis_controller* controller = NULL;
    int32_t values[9];
    dcaxis_result result;
    if (argc == 2 && strcmp(argv[1], "none") == 0) {
        printf("loaded\n");
        return 0;
    }
    if (argc != 3) return 2;
    result = dcaxis_open(argv[1], 1, &controller, NULL);
    if (result == DCAXIS_DONE) result = dcaxis_set_timeout(controller, (uint32_t)strtoul(argv[2], NULL, 10));
    if (result == DCAXIS_DONE) result = dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values, 9);
    printf("%s\n", dcaxis_result_text(result));
    dcaxis_close(controller);
    return 0;
}
