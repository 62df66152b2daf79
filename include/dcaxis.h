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
 * Opens the port at `path` as open_raw_device() does and initialises the
 * controller as init_device() does. The library lock is given back between
 * the two, so other calls may run in between.
 * @param path the port's device path; only read. A null path returns -1 and
 *        opens nothing.
 * @return the handle of a controller in a ready state, owned by the caller
 *         until close_device(); -1 when the port cannot be opened (logged) or
 *         the controller does not reach a ready state, in which case the port
 *         has been closed again. On a port with nothing attached this takes
 *         about 24 seconds: the read time-out of the first status reply.
 */
DCAXIS_API int32_t open_device(const char* path);

/**
 * Closes a handle from open_raw_device() or open_device().
 * @return 0, or -1 when the host refuses to close it (a handle already closed,
 *         for example), with the line "error closing port: " and the reason.
 */
DCAXIS_API int32_t close_device(int32_t device);

/**
 * Tells whether a controller of this make answers at `path`: opens the port
 * with short time-outs (100 ms per byte), sends "geti" and accepts the port
 * only if the 20-byte reply has the right echo and checksum and its
 * manufacturer text is exactly "QOVR" (case-sensitive). The port is closed
 * again on every path, so no handle is left behind. The library lock is held
 * throughout; a silent port costs about 2 seconds.
 * @param path the port's device path; only read.
 * @return 0 when accepted; -4 otherwise, whatever the reason: a null path
 *         (nothing opened), a missing port or one held by another program
 *         (logged by the open), no answer, a wrong echo or checksum, or a
 *         controller of another make.
 */
DCAXIS_API int32_t probe_device(const char* path);

/**
 * Brings the controller into a ready state (status `state` 1, 2 or 3).
 * First reads the status with get_status(); if that fails, returns -1 at once
 * and sends nothing else. Then, under one hold of the library lock (every
 * other call in every process waits meanwhile):
 *  1. reads the status and sends "init" unless it shows a ready state;
 *  2. waits 100 ms and reads the status up to 5 times, 500 ms apart, until a
 *     read succeeds; ready: 0;
 *  3. otherwise sends "init" a second time and reads the status up to 5 more
 *     times, each after 500 ms, until one shows a ready state.
 * At most two "init" are sent; a controller that stays ready receives none
 * and costs three status exchanges and 100 ms. The waits of one call add up
 * to at most 4.6 seconds.
 * @param device a handle from open_raw_device() or open_device(); it stays
 *        open whatever the outcome.
 * @return 0 in a ready state; -1 on any failure: no reply, a wrong echo or
 *         checksum, a lost device, a failed "init", no ready state in time.
 *         Writes no log line of its own.
 */
DCAXIS_API int32_t init_device(int32_t device);

/**
 * Exactly init_device(), steps and result alike: it also sends "init" to a
 * controller that is not in a ready state.
 */
DCAXIS_API int32_t deinit_device(int32_t device);

/* ---- Discovery ------------------------------------------------------------ */

/**
 * Lists the host's serial ports that may have a controller behind them, in
 * the order in which the host lists its devices (not sorted, duplicates kept).
 * A port is listed when its name has the form of a serial port of the host:
 * on Windows COM followed by one or more digits, in any letter case (COM7,
 * com12; not COM, COMX, COM1a or LPT1), with the path "\\.\" followed by
 * the name as the host spells it; on Linux a tty with a backing device (USB,
 * ACM or a UART, not a virtual console or pty) named by letters followed by
 * digits (ttyUSB0, ttyACM3, ttyS1), with the path "/dev/" followed by the
 * name, listed by name with numbers compared as numbers.
 * One call handles at most 256 such ports; further ones are not listed.
 * The library lock is held for the whole call, every probe included.
 * @param[out] count receives the number of paths listed.
 * @param[out] list receives an array of `*count` pointers to zero-terminated
 *        device paths, or a null pointer when the count is 0. The array and
 *        each path are allocated by the library; the caller owns them and
 *        gives them back with free_enumerate_devices(), copying first any path
 *        it wants to keep.
 * @param probe 0: list every such port without opening it. Nonzero: open each
 *        one in turn and list it only if probe_device() would accept it (up
 *        to about 2 seconds per silent port; a port held by another program
 *        is not listed).
 * @return 0 when at least one path is listed; -1 otherwise. When no port is
 *         listed, or the list cannot be allocated, `*count` is 0 and `*list`
 *         null (nothing to give back). When the host cannot list its devices,
 *         or `count` or `list` is a null pointer, neither output is written.
 */
DCAXIS_API int32_t enumerate_devices(int32_t* count, char*** list, int32_t probe);

/**
 * Gives back a list from enumerate_devices(): frees the first `count` paths
 * of `list`, then the array. A count of 0 or less frees no path; a null
 * `list` frees nothing at all.
 * @param count, list exactly as enumerate_devices() delivered them.
 * @return 0, always.
 */
DCAXIS_API int32_t free_enumerate_devices(int32_t count, char** list);

#ifdef __cplusplus
}
#endif

#endif /* DCAXIS_H */
