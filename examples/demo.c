/* A tour of the library against a controller at the given port path: check
 * that a controller of this make answers, open it with the init handshake,
 * read its identity, move it while polling its status, change a setting and
 * read it back, read telemetry, and write a small firmware image. */
#include <stdio.h>
#include <string.h>

#include "dcaxis.h"

/* Runs a fixed sequence of library calls against one port and prints a line for each. check
   reports a result and counts failures in the shared counter, and main goes on after a failed
   step, so one run shows all that fail. Only a wrong argument count or a failed open ends it
   early. The counter decides the closing line and the exit code. The run changes the device: it
   moves the axis, saves new move settings and writes firmware. */
static int failures = 0;

/* Hands the result back so that a caller can print the values a call filled in only when it
   succeeded. */
static int32_t check(const char* what, int32_t result) {
    printf("  %-34s %s (%d)\n", what, result == DCAXIS_OK ? "ok" : "FAILED", (int)result);
    if (result != DCAXIS_OK) ++failures;
    return result;
}

/* TI-TXT text: each @ line gives the address for the bytes after it, and q ends the image. */
static const char firmware_image[] =
    "@0000C000\r\n"
    "31 40 00 24 B2 40 80 5A 20 01 D2 D3 22 00 D2 E3\r\n"
    "21 00 3F 40 FF FF 1F 83 FE 23 F9 3F\r\n"
    "@0000FFFE\r\n"
    "00 C0\r\n"
    "q\r\n";

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: dcaxis-demo PORT\n");
        return 1;
    }
    const char* port = argv[1];
    printf("library %s, port %s\n", DCAXIS_VERSION_STRING, port);
    check("a controller of this make answers", probe_device(port));

    int32_t device = open_device(port);
    if (device == DCAXIS_NO_DEVICE) {
        fprintf(stderr, "cannot open %s\n", port);
        return 2;
    }

    char manufacturer[5], short_text[3], long_text[9];
    int32_t major = 0, minor = 0, release = 0, serial = 0;
    if (check("device information", get_device_information(device, manufacturer, short_text, long_text)) == 0)
        printf("    %s %s %s\n", manufacturer, short_text, long_text);
    if (check("firmware version", get_firmware_version(device, &major, &minor, &release)) == 0)
        printf("    %d.%d.%d\n", (int)major, (int)minor, (int)release);
    if (check("serial number", get_serial_number(device, &serial)) == 0) printf("    %d\n", (int)serial);

    check("zero the position", command_zero(device));
    check("move to 12000", command_move(device, 12000));
    /* Three polls with no pause between them only sample the move; the stop below ends it wherever
       the axis is by then. */
    for (int poll = 0; poll < 3; ++poll) {
        status_t status;
        if (check("status", get_status(device, &status)) == 0)
            printf("    state %d, position %d, speed %d\n", (int)status.state, (int)status.status3,
                   (int)status.status4);
    }
    check("stop", command_stop(device));

    int32_t speed = 0, acceleration = 0, deceleration = 0;
    /* 70000 does not fit in 16 bits: its low 16 bits are 70000 - 65536 = 4464. Reading back shows
       what became of it and of -1. */
    check("set move settings 70000 500 -1", set_move_settings(device, 70000, 500, -1));
    if (check("read them back", get_move_settings(device, &speed, &acceleration, &deceleration)) == 0)
        printf("    %d %d %d (16 bits each on the wire)\n", (int)speed, (int)acceleration, (int)deceleration);
    check("save settings", command_save_settings(device));

    analog_data_t analog;
    if (check("analog telemetry", get_analog_data(device, &analog)) == 0)
        printf("    value1 %d, value11 %d\n", (int)analog.value1, (int)analog.value11);

    /* strlen leaves the string's terminator out of the length. */
    check("firmware update", command_update_firmware(device, firmware_image, (int32_t)strlen(firmware_image)));
    uint8_t present = 0;
    if (check("firmware present", has_firmware(device, &present)) == 0) printf("    %s\n", present ? "yes" : "no");

    check("close", close_device(device));
    printf("%s\n", failures == 0 ? "all steps succeeded" : "some steps failed");
    return failures == 0 ? 0 : 2;
}
