/*
 * dcaxis: host-side control library for the single-axis DC-motor controller.
 *
 * The controller appears as a serial port. A client opens it by its device
 * path, drives it with the functions below and closes it again; the handle
 * that an open returns is the device's only identity.
 *
 * Conventions shared by every function:
 *  - Every call runs on the caller's thread and blocks until the controller
 *    has answered or the port's time-outs have passed (up to one second per
 *    expected reply byte on a port opened for work).
 *  - All calls of all processes of the user's session are serialised by one
 *    system-wide lock, so two programs never interleave their exchanges.
 *  - Results: DCAXIS_OK (0) success; DCAXIS_FAILED (-1) the exchange failed or
 *    the controller's echo was wrong; DCAXIS_BAD_DATA (-3) a checksum or
 *    argument check failed; DCAXIS_DEVICE_LOST (-4) the device went away.
 *  - Get functions write their outputs only once the controller's echo is
 *    right and before the checksum is compared: on -3 the outputs hold the
 *    unverified values, on -1 and -4 they are untouched. Set functions never
 *    modify the caller's values.
 *  - Failures are also reported in words, one line each, on standard error.
 */
#ifndef DCAXIS_H
#define DCAXIS_H

#include <stdint.h>
#include <assert.h>

#include "dcaxis_version.h"

#ifndef DCAXIS_EXPORT
#define DCAXIS_EXPORT
#endif
#define DCAXIS_API DCAXIS_EXPORT

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define DCAXIS_OK 0
#define DCAXIS_FAILED (-1)
#define DCAXIS_BAD_DATA (-3)
#define DCAXIS_DEVICE_LOST (-4)

/* A device handle; DCAXIS_NO_DEVICE is returned by a failed open. */
#define DCAXIS_NO_DEVICE (-1)

/* ---- Caller records ------------------------------------------------------- */
/* Each is a plain run of 32-bit integers; fields named by position are the
 * controller's own and carry no meaning inside the library. */

/** The status record ("gets"). `state` 1, 2 and 3 are the ready states. */
typedef struct status_t {
    int32_t state;   /**< 0-255 */
    int32_t status1; /**< 0-255 */
    int32_t status2; /**< 0-65535 */
    int32_t status3; /**< all 32 bits as sent (the position) */
    int32_t status4; /**< -32768..32767 */
    int32_t status5; /**< -32768..32767 */
    int32_t status6; /**< -32768..32767 */
    int32_t status7; /**< -32768..32767 */
    int32_t reserved; /**< always set to 0 */
} status_t;
static_assert(sizeof(status_t) == 9 * 4, "status_t is nine 32-bit integers");

/* ---- Library lock --------------------------------------------------------- */

/**
 * Closes this process's handle of the library lock and opens it again, freeing
 * the lock by force if it stays taken for about a second (a process that died
 * while holding it). Logs "locks reset" and the lock's set-up lines.
 * Must not be called while another thread of this process is inside the library.
 * @return 0, always.
 */
DCAXIS_API int32_t reset_locks(void);

/* ---- Action commands ------------------------------------------------------ */

/*
 * Each of these sends one four-letter command and returns as soon as the
 * controller has echoed it; none waits for a motion to end.
 * @param device a handle from open_raw_device() or open_device().
 * @return 0 when the controller echoed the code exactly, -1 when the exchange
 *         failed or the echo differed (also a silent controller, after the
 *         read time-out), -4 when the device was lost.
 */
DCAXIS_API int32_t command_stop(int32_t device);          /* sends "stop" */
DCAXIS_API int32_t command_zero(int32_t device);          /* sends "zero" */
DCAXIS_API int32_t command_home(int32_t device);          /* sends "home" */
DCAXIS_API int32_t command_left(int32_t device);          /* sends "left" */
DCAXIS_API int32_t command_right(int32_t device);         /* sends "rigt" */
DCAXIS_API int32_t command_read_settings(int32_t device); /* sends "read": settings from the controller's store */
DCAXIS_API int32_t command_save_settings(int32_t device); /* sends "save": settings into the controller's store */
DCAXIS_API int32_t command_calibrate(int32_t device);     /* sends "calb" */

/**
 * Sends "move" (an absolute target) or "movr" (relative to the current
 * position) with the 32-bit argument, all bits as given, little-endian,
 * followed by its CRC-16. No value is refused or converted.
 * @return as the action commands above.
 */
DCAXIS_API int32_t command_move(int32_t device, int32_t position);
DCAXIS_API int32_t command_movr(int32_t device, int32_t offset);

/* ---- Status ----------------------------------------------------------------- */

/**
 * Reads the status record (sends "gets", reads 24 bytes).
 * @param[out] status receives all nine fields once the echo is right.
 * @return 0; -1 exchange failure or wrong echo (record untouched); -3 checksum
 *         mismatch (record holds the unverified values) or a null `status`
 *         (nothing sent); -4 device lost.
 */
DCAXIS_API int32_t get_status(int32_t device, status_t* status);

/* ---- Identity ------------------------------------------------------------------ */

/**
 * Reads the device information (sends "geti", reads 20 bytes): three texts,
 * each delivered with a terminating zero.
 * @param[out] manufacturer 5 bytes: 4 characters and a zero ("QOVR" for this make)
 * @param[out] short_text 3 bytes: 2 characters and a zero
 * @param[out] long_text 9 bytes: 8 characters and a zero
 * @return as get_status(); -3 at once if any pointer is null.
 */
DCAXIS_API int32_t get_device_information(int32_t device, char* manufacturer, char* short_text, char* long_text);

/* ---- Connection ----------------------------------------------------------- */

/**
 * Opens the serial port at `path` and gives it the controller's line settings
 * (115200 baud, 8 data bits, 2 stop bits, no flow control) and time-outs of one
 * second per byte. Exchanges nothing with the controller.
 * @param path the port's device path, e.g. "\\\\.\\COM7" or "/dev/ttyACM0";
 *        only read. A null path returns -1.
 * @return the device handle, owned by the caller until close_device(), or -1
 *         when the port is missing, held by another program or cannot be
 *         configured (logged).
 */
DCAXIS_API int32_t open_raw_device(const char* path);

/**
 * Closes a handle from open_raw_device() or open_device().
 * @return 0, or -1 when the host refuses to close it (a handle already closed,
 *         for example), with the line "error closing port: " and the reason.
 */
DCAXIS_API int32_t close_device(int32_t device);

/* ---- Service mode ---------------------------------------------------------- */
/*
 * The controller's boot loader speaks a protocol of its own: 16-bit command
 * words in frames guarded by a CRC-16 over the whole frame, each answered by
 * six bytes (the word echoed, a zero word, their CRC). A reset frame takes the
 * controller out of its firmware into the boot loader.
 */

/**
 * Sends the reset frame 00 F0 00 00 and awaits no answer; does not wait
 * afterwards.
 * @return 0 when the frame was written (or its write only timed out: whether
 *         the controller reset cannot be seen), -1 when the exchange failed,
 *         -4 when the device was lost. Never -3.
 */
DCAXIS_API int32_t command_reset(int32_t device);

/**
 * Writes a firmware image through the boot loader, under one hold of the
 * library lock for the whole run: the reset frame, 50 ms, the connect frame,
 * then one frame per line of the image, and the disconnect frame at its
 * closing line. Every other call of the library, in any process, waits
 * meanwhile: at least 500 ms per section line plus every exchange.
 *
 * The image is text in TI-TXT layout and is not decoded here: lines end at a
 * CR or LF, and any run of CR and LF between two lines is one separator (CR LF,
 * LF, CR and blank lines all give the same frames); the first line starts at
 * byte 0 even when that is a terminator, and is then an empty data line. By
 * its first character a line is
 *  - "q": the closing line; the disconnect frame is sent and nothing after the
 *    line's terminator is read;
 *  - "@": a section line, exactly 9 characters; the 8 after the "@" are sent
 *    as the payload of a start-section frame, followed by a 500 ms wait;
 *  - a zero byte: the image is damaged;
 *  - anything else: a data line of at most 128 characters, sent unchanged as
 *    the payload of one write-data frame.
 * Every line, the closing one too, must be followed by a terminator inside the
 * image. No byte at or past `length` is read; the image needs no terminating zero.
 *
 * @param image the image text, only read; may be null when `length` is 0.
 * @param length the image's size in bytes.
 * @return 0 once the boot loader acknowledged the disconnect.
 *         -3 at once, sending nothing, for a negative `length` or a null
 *            `image` with a `length` above 0.
 *         On a failure after the reset the function returns at once, without
 *         a disconnect (a later update starts again with the reset), with:
 *         the reset's -1/-4 ("updater: can't reset"); the connect's result
 *         ("updater: can't connect"); -3 for an image that ends without a
 *         closing line, a line without terminator, a line starting with a
 *         zero byte or a section line not 9 characters long ("updater:
 *         firmware file damaged"); the section frame's result ("updater:
 *         can't start new section"); -3 for a data line longer than 128
 *         characters, or the data frame's result ("write_data failed"); the
 *         disconnect's result ("updater: can't disconnect"). A frame's result
 *         is -1 exchange failure, -4 device lost, -3 a wrong or damaged
 *         acknowledgement (logged as "service command ...", followed by an
 *         empty line).
 */
DCAXIS_API int32_t command_update_firmware(int32_t device, const char* image, int32_t length);

/**
 * Resets the controller, waits 50 ms and writes a key to its boot loader: the
 * key-write frame 55 11 04 00, the key's four bytes least significant first,
 * and the frame's CRC. No connect precedes it and no disconnect follows; every
 * value is sent as it is.
 * @return 0 acknowledged; the reset's -1/-4; the key frame's -1, -4 or -3 (a
 *         wrong or damaged acknowledgement, logged). Logs no line of its own.
 */
DCAXIS_API int32_t write_key(int32_t device, uint32_t key);

/**
 * Asks the controller whether it holds a firmware: sends the short frame
 * 31 67 00 00, in whichever protocol the controller is speaking, and reads 8
 * bytes (2 not examined, the query word 31 67, the answer "yy" or "nn", the
 * CRC-16 of the first six).
 * @param[out] present receives 1 for "yy" and 0 for "nn"; left untouched on
 *             every failure.
 * @return 0; -3 at once for a null `present` (nothing sent, the lock not
 *         taken); -1 exchange failure; -4 device lost; -3 when the reply does
 *         not carry the query word (logged as "service command G1 expected
 *         6731, received ...", followed by an empty line), its CRC is wrong or
 *         its answer is neither "yy" nor "nn" (not logged).
 */
DCAXIS_API int32_t has_firmware(int32_t device, uint8_t* present);

#ifdef __cplusplus
}
#endif

#endif /* DCAXIS_H */
