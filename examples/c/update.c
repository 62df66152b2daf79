/* Writes a firmware image (TI-TXT text) to the controller through its boot loader.
 * usage: update PORT IMAGE */
#include <stdio.h>
#include <stdlib.h>

#include <dcaxis.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: update PORT IMAGE\n");
        return 1;
    }
    FILE* file = fopen(argv[2], "rb");
    if (!file) {
        perror(argv[2]);
        return 1;
    }
    static char image[1 << 20];
    const size_t length = fread(image, 1, sizeof image, file);
    fclose(file);

    int32_t device = open_device(argv[1]);
    if (device == DCAXIS_NO_DEVICE) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    /* Every other call of the library waits while this runs: 500 ms per section and more. */
    int32_t result = command_update_firmware(device, image, (int32_t)length);
    uint8_t present = 0;
    if (result == DCAXIS_OK) {
        printf("firmware written from %s\n", argv[2]);
        result = has_firmware(device, &present);
    } else {
        fprintf(stderr, "update failed: %d (the library's line above says why)\n", (int)result);
    }
    if (result == DCAXIS_OK) printf("firmware present: %s\n", present ? "yes" : "no");
    close_device(device);
    return result == DCAXIS_OK && present ? 0 : 2;
}
