/* Finds a controller and prints its identity and status.
 * usage: identity [PORT]   (without PORT: the first port with a controller of this make) */
#include <stdio.h>
#include <string.h>

#include <dcaxis.h>

int main(int argc, char** argv) {
    char port[256] = "";
    if (argc > 1) {
        snprintf(port, sizeof port, "%s", argv[1]);
    } else {
        int32_t count = 0;
        char** list = NULL;
        if (enumerate_devices(&count, &list, 1) == DCAXIS_OK) snprintf(port, sizeof port, "%s", list[0]);
        free_enumerate_devices(count, list); /* the path is copied: the list goes back at once */
        if (port[0] == '\0') {
            fprintf(stderr, "no controller found\n");
            return 3;
        }
    }

    int32_t device = open_device(port); /* opens the port and brings the controller to a ready state */
    if (device == DCAXIS_NO_DEVICE) {
        fprintf(stderr, "cannot open %s\n", port);
        return 2;
    }
    char manufacturer[5], short_text[3], long_text[9];
    int32_t major, minor, release, serial;
    status_t status;
    int32_t result = get_device_information(device, manufacturer, short_text, long_text);
    if (result == DCAXIS_OK) result = get_firmware_version(device, &major, &minor, &release);
    if (result == DCAXIS_OK) result = get_serial_number(device, &serial);
    if (result == DCAXIS_OK) result = get_status(device, &status);
    if (result == DCAXIS_OK) {
        printf("controller %s\n", port);
        printf("manufacturer %s, model %s %s\n", manufacturer, short_text, long_text);
        printf("firmware %d.%d.%d, serial number %d\n", (int)major, (int)minor, (int)release, (int)serial);
        printf("state %d, position %d\n", (int)status.state, (int)status.status3);
    } else {
        fprintf(stderr, "reading from %s failed: %d\n", port, (int)result);
    }
    close_device(device);
    return result == DCAXIS_OK ? 0 : 2;
}
