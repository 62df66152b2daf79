/*
 * dcaxis: host-side control library for the single-axis DC-motor controller.
 *
 * The controller appears as a serial port. A client opens it by its device
 * path, drives it with the functions below and closes it again; the handle
 * that an open returns is the device's only identity.
 *
 * Conventions shared by every function:
 *  - Every call runs on the caller's thread and blocks until the controller
 *    has answered or the port's time-outs have passed. A port opened for work
 *    gives a reply of n bytes n seconds in all and one second between two
 *    bytes (probe_device(): a tenth of that), so a silent controller costs n
 *    seconds: 24 s for the status record. A controller that trickles its
 *    reply costs more: after every read that ends short the library reads the
 *    missing bytes again, each read with its own total of one second per byte
 *    it asks for, so an n-byte reply can take up to n(n+1)/2 seconds when
 *    each byte comes just before its read gives up: 300 s for the status
 *    record, and 46 s already for one byte just under every 2 s. The call
 *    holds the library lock all that time. A request the port accepts only a
 *    few bytes at a time is written by the same rule.
 *  - All calls of all processes of the user on the machine (on Windows, of
 *    the log-on) are serialised by one lock, so two programs never
 *    interleave their exchanges; on Linux it lives in the user's home
 *    (~/.cache/dcaxis), or in the directory DCAXIS_PRIVATE_LOCK_DIR names,
 *    for a program that is to have a lock of its own (README.md). A
 *    call waits as long as a live holder keeps the lock; when its holder dies
 *    (crash, kill), the next caller takes the lock over within about a second
 *    and logs "check_lock: already locked" and "Force unlocking semaphore!".
 *  - No function is async-signal-safe. A call made from a signal handler
 *    while the same thread is inside a call of the library is refused at once
 *    with -1 (DCAXIS_NO_DEVICE for the open functions) and no line, instead of
 *    waiting for ever for the lock that thread holds; any other call from a
 *    handler may still deadlock inside the C library. The handler should only
 *    set a flag that the program's main loop acts on:
 *
 *        static volatile sig_atomic_t stop_asked;
 *        static void on_interrupt(int signal) { stop_asked = 1; }
 *        ...
 *        while (running) {
 *            if (stop_asked) { command_stop(device); stop_asked = 0; }
 *            get_status(device, &status);
 *        }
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

/* The records' sizes are checked where the language has compile-time checks
 * (C11, C++11); older C and C++ compile the header without them. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#define DCAXIS_CHECK_SIZE(record, words) static_assert(sizeof(record) == (words) * 4, #record " size");
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define DCAXIS_CHECK_SIZE(record, words) _Static_assert(sizeof(record) == (words) * 4, #record " size");
#else
#define DCAXIS_CHECK_SIZE(record, words)
#endif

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
/* DCAXIS_DEVICE_LOST comes from a call that was talking to the controller when
 * its port went away (a USB adapter unplugged mid-call); the call returns as
 * soon as the host reports it, not after its time-out. A port that went away
 * between two calls is found out before anything is sent: that call and every
 * later one on the handle return DCAXIS_FAILED (-1) at once, without a log
 * line. After a -1, a caller can tell a vanished port from a failed exchange
 * by checking whether the port still exists (on Linux its /dev path; on
 * Windows the COM port in the device list). Reopening a vanished port fails
 * until it comes back; close_device() still ends the old handle. */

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
DCAXIS_CHECK_SIZE(status_t, 9)

/** Calibration coefficients ("gcal"/"scal"): six values in each of two blocks.
 *  Each travels as a signed 16-bit word: read back sign-extended, written as
 *  its low 16 bits. */
typedef struct calibration_coeffs_t {
    int32_t coeffs_a[6];
    int32_t coeffs_b[6];
} calibration_coeffs_t;
DCAXIS_CHECK_SIZE(calibration_coeffs_t, 12)

/** Engine settings ("geng"/"seng"). */
typedef struct engine_settings_t {
    int32_t setting1; /**< unsigned 16-bit on the wire: 0-65535 */
    int32_t setting2; /**< unsigned 16-bit: 0-65535 */
    int32_t setting3; /**< unsigned 16-bit: 0-65535 */
    int32_t setting4; /**< unsigned 16-bit: 0-65535 */
    int32_t setting5; /**< signed 16-bit: -32768..32767 */
    int32_t setting6; /**< signed 8-bit: -128..127 */
    int32_t setting7; /**< signed 8-bit: -128..127 */
} engine_settings_t;
DCAXIS_CHECK_SIZE(engine_settings_t, 7)

/** PID settings ("gpid"/"spid"): twenty-one unsigned 16-bit values, 0-65535 each. */
typedef struct pid_settings_t {
    int32_t setting1;
    int32_t setting2;
    int32_t setting3;
    int32_t setting4;
    int32_t setting5;
    int32_t setting6;
    int32_t setting7;
    int32_t setting8;
    int32_t setting9;
    int32_t setting10;
    int32_t setting11;
    int32_t setting12;
    int32_t setting13;
    int32_t setting14;
    int32_t setting15;
    int32_t setting16;
    int32_t setting17;
    int32_t setting18;
    int32_t setting19;
    int32_t setting20;
    int32_t setting21;
} pid_settings_t;
DCAXIS_CHECK_SIZE(pid_settings_t, 21)

/** Sync settings ("gsyn"/"ssyn"). The first payload byte carries `setting1`
 *  with `setting4` in its bits 2-3; the second obeys the controller's flag rule
 *  (bit 1 is set whenever bit 2 is clear). */
typedef struct sync_settings_t {
    int32_t setting1; /**< read: the whole first byte, 0-255, bits 2-3 included;
                           written: its bits other than 2-3 */
    int32_t setting2; /**< 0-255, bit 1 forced on while bit 2 is clear */
    int32_t setting3; /**< 0-255 */
    int32_t setting4; /**< read: bits 2-3 of the first byte, 0-3; written: shifted
                           left by 2 and ORed into it, not masked to two bits */
    int32_t setting5; /**< unsigned 16-bit: 0-65535 */
    int32_t setting6; /**< unsigned 16-bit: 0-65535 */
} sync_settings_t;
DCAXIS_CHECK_SIZE(sync_settings_t, 6)

/** Home settings, as get_home_settings() reads them; set_home_settings()
 *  takes the same four values as arguments. */
typedef struct home_settings_t {
    int32_t setting1; /**< signed 16-bit: -32768..32767 */
    int32_t setting2; /**< signed 16-bit: -32768..32767 */
    int32_t setting3; /**< all 32 bits as sent */
    int32_t setting4; /**< unsigned 8-bit: 0-255 */
} home_settings_t;
DCAXIS_CHECK_SIZE(home_settings_t, 4)

/** Analog telemetry ("rdan"): `value1`-`value10` 0-65535, `value11`-`value20`
 *  -32768..32767. */
typedef struct analog_data_t {
    int32_t value1;
    int32_t value2;
    int32_t value3;
    int32_t value4;
    int32_t value5;
    int32_t value6;
    int32_t value7;
    int32_t value8;
    int32_t value9;
    int32_t value10;
    int32_t value11;
    int32_t value12;
    int32_t value13;
    int32_t value14;
    int32_t value15;
    int32_t value16;
    int32_t value17;
    int32_t value18;
    int32_t value19;
    int32_t value20;
} analog_data_t;
DCAXIS_CHECK_SIZE(analog_data_t, 20)

/** Chart telemetry ("getc"): seven values, -32768..32767 each. */
typedef struct chart_data_t {
    int32_t value1;
    int32_t value2;
    int32_t value3;
    int32_t value4;
    int32_t value5;
    int32_t value6;
    int32_t value7;
} chart_data_t;
DCAXIS_CHECK_SIZE(chart_data_t, 7)

/* ---- Library lock --------------------------------------------------------- */

/**
 * Closes this process's handle of the library lock and opens it again, freeing
 * the lock by force if it stays taken for about a second by a holder that is
 * gone (a process that died while holding it); a live holder's lock is left
 * alone. Logs "locks reset" and the lock's set-up lines. Calls of other
 * threads of this process that are in flight finish first (the handle they
 * use is closed only then), and calls that begin meanwhile wait for the reset.
 * @return 0; -1 at once when called from a signal handler inside a call of
 *         the same thread.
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
 * Reads the status record (sends "gets", reads 24 bytes). The payload's last
 * two bytes (16-17) are not reported but count in the CRC.
 * @param[out] status receives all nine fields once the echo is right.
 * @return 0; -1 exchange failure or wrong echo (record untouched); -3 checksum
 *         mismatch (record holds the unverified values) or a null `status`
 *         (nothing sent); -4 device lost.
 */
DCAXIS_API int32_t get_status(int32_t device, status_t* status);

/* ---- Settings and telemetry: what every get and set function shares ------ */
/*
 * A get function sends its four-letter code and reads the payload, its CRC-16
 * and the echo. Every output is a 32-bit integer widened from its wire type:
 * unsigned fields zero-extended, signed ones sign-extended, 32-bit fields
 * copied bit for bit.
 * @return 0; -1 exchange failure or wrong echo (outputs untouched); -3 checksum
 *         mismatch (every output already holds the unverified value) or a null
 *         output pointer (nothing sent, nothing written); -4 device lost
 *         (outputs untouched).
 *
 * A set function sends its code, the payload and its CRC-16, and reads the
 * four-byte echo. Each value is cut to its wire width without a range check
 * (the low 16 or 8 bits, whatever the sign); reserved payload bytes go out as
 * zero. Records are only read, never modified.
 * @return 0 when the echo is exact; -1 exchange failure or any other reply;
 *         -3 a null record pointer (nothing sent); -4 device lost.
 *
 * Pointers are the caller's and are used only during the call.
 */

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

/**
 * Reads the firmware version (sends "gfwv", reads 10 bytes).
 * @param[out] major 0-255
 * @param[out] minor 0-255
 * @param[out] release 0-65535
 * @return as the get functions above; -3 at once if any pointer is null.
 */
DCAXIS_API int32_t get_firmware_version(int32_t device, int32_t* major, int32_t* minor, int32_t* release);

/**
 * Reads the serial number (sends "gser", reads 10 bytes).
 * @param[out] serial_number all 32 bits as the controller sends them.
 * @return as the get functions above; -3 at once for a null pointer.
 */
DCAXIS_API int32_t get_serial_number(int32_t device, int32_t* serial_number);

/**
 * Sends "sser" with two 32-bit values of the controller's own, each all 32
 * bits as given (14 bytes); the library relates neither to the number that
 * get_serial_number() reports.
 * @return as the set functions above.
 */
DCAXIS_API int32_t set_serial_number(int32_t device, int32_t serial1, int32_t serial2);

/* ---- Calibration and PWM ------------------------------------------------------ */

/**
 * Reads the calibration coefficients (sends "gcal", reads 86 bytes). The
 * reserved words of the payload are not reported but count in the CRC.
 * @param[out] coeffs receives all twelve values, each sign-extended from 16 bits.
 * @return as the get functions above.
 */
DCAXIS_API int32_t get_calibration_coeffs(int32_t device, calibration_coeffs_t* coeffs);

/**
 * Writes the calibration coefficients (sends "scal", 86 bytes): the low 16
 * bits of each value, zero in the 28 reserved words.
 * @param[in] coeffs only read.
 * @return as the set functions above.
 */
DCAXIS_API int32_t set_calibration_coeffs(int32_t device, const calibration_coeffs_t* coeffs);

/**
 * Reads the PWM frequency (sends "gpwm", reads 8 bytes).
 * @param[out] freq 0-65535.
 * @return as the get functions above.
 */
DCAXIS_API int32_t get_pwm_freq(int32_t device, int32_t* freq);

/** Writes the PWM frequency (sends "spwm", 8 bytes): its low 16 bits, so
 *  65536 goes out as 0 and -1 as 65535. @return as the set functions above. */
DCAXIS_API int32_t set_pwm_freq(int32_t device, int32_t freq);

/* ---- Feedback, move and engine settings ------------------------------------- */

/**
 * Reads the feedback settings (sends "gfbs", reads 9 bytes).
 * @param[out] setting1 0-65535
 * @param[out] setting2 0-255
 * @return as the get functions above.
 */
DCAXIS_API int32_t get_feedback_settings(int32_t device, int32_t* setting1, int32_t* setting2);

/** Writes the feedback settings (sends "sfbs", 9 bytes): the low 16 bits of
 *  `setting1`, the low 8 bits of `setting2`. @return as the set functions above. */
DCAXIS_API int32_t set_feedback_settings(int32_t device, int32_t setting1, int32_t setting2);

/**
 * Reads the move settings (sends "gmov", reads 12 bytes).
 * @param[out] setting1, setting2, setting3 0-65535 each.
 * @return as the get functions above.
 */
DCAXIS_API int32_t get_move_settings(int32_t device, int32_t* setting1, int32_t* setting2, int32_t* setting3);

/** Writes the move settings (sends "smov", 12 bytes): the low 16 bits of each.
 *  @return as the set functions above. */
DCAXIS_API int32_t set_move_settings(int32_t device, int32_t setting1, int32_t setting2, int32_t setting3);

/**
 * Reads the engine settings (sends "geng", reads 19 bytes). The payload's
 * reserved last byte is not reported but counts in the CRC.
 * @param[out] settings receives all seven fields (ranges at engine_settings_t).
 * @return as the get functions above.
 */
DCAXIS_API int32_t get_engine_settings(int32_t device, engine_settings_t* settings);

/**
 * Writes the engine settings (sends "seng", 19 bytes): the low 16 bits of
 * `setting1`-`setting5`, the low 8 bits of `setting6` and `setting7`, then a
 * zero byte.
 * @param[in] settings only read.
 * @return as the set functions above.
 */
DCAXIS_API int32_t set_engine_settings(int32_t device, const engine_settings_t* settings);

/* ---- Secure and edges settings ------------------------------------------------ */

/**
 * Reads the secure settings (sends "gsec", reads 12 bytes).
 * @param[out] setting1, setting2, setting3 0-65535 each.
 * @return as the get functions above.
 */
DCAXIS_API int32_t get_secure_settings(int32_t device, int32_t* setting1, int32_t* setting2, int32_t* setting3);

/** Writes the secure settings (sends "ssec", 12 bytes): the low 16 bits of each.
 *  @return as the set functions above. */
DCAXIS_API int32_t set_secure_settings(int32_t device, int32_t setting1, int32_t setting2, int32_t setting3);

/**
 * Reads the edges settings (sends "geds", reads 16 bytes).
 * @param[out] setting1, setting2 0-255 each.
 * @param[out] setting3, setting4 all 32 bits as sent.
 * @return as the get functions above.
 */
DCAXIS_API int32_t get_edges_settings(int32_t device, int32_t* setting1, int32_t* setting2, int32_t* setting3,
                                      int32_t* setting4);

/** Writes the edges settings (sends "seds", 16 bytes): the low 8 bits of
 *  `setting1` and `setting2`, all 32 bits of `setting3` and `setting4`.
 *  @return as the set functions above. */
DCAXIS_API int32_t set_edges_settings(int32_t device, int32_t setting1, int32_t setting2, int32_t setting3,
                                      int32_t setting4);

/* ---- PID, sync and home settings ---------------------------------------------- */

/**
 * Reads the PID settings (sends "gpid", reads 48 bytes).
 * @param[out] settings receives all twenty-one fields, 0-65535 each.
 * @return as the get functions above.
 */
DCAXIS_API int32_t get_pid_settings(int32_t device, pid_settings_t* settings);

/** Writes the PID settings (sends "spid", 48 bytes): the low 16 bits of each.
 *  @param[in] settings only read. @return as the set functions above. */
DCAXIS_API int32_t set_pid_settings(int32_t device, const pid_settings_t* settings);

/**
 * Reads the sync settings (sends "gsyn", reads 13 bytes), splitting the first
 * byte into `setting1` and `setting4` and applying the flag rule to `setting2`
 * (see sync_settings_t); on -3 the record holds the values so derived.
 * @param[out] settings receives all six fields.
 * @return as the get functions above.
 */
DCAXIS_API int32_t get_sync_settings(int32_t device, sync_settings_t* settings);

/**
 * Writes the sync settings (sends "ssyn", 13 bytes): first byte
 * (`setting1` AND 0xF3) OR (`setting4` shifted left by 2), cut to 8 bits; then
 * the low 8 bits of `setting2` with bit 1 set if bit 2 is clear; the low 8
 * bits of `setting3`; the low 16 bits of `setting5` and `setting6`.
 * @param[in] settings only read.
 * @return as the set functions above.
 */
DCAXIS_API int32_t set_sync_settings(int32_t device, const sync_settings_t* settings);

/**
 * Reads the home settings (sends "ghom", reads 15 bytes).
 * @param[out] settings receives all four fields (ranges at home_settings_t).
 * @return as the get functions above.
 */
DCAXIS_API int32_t get_home_settings(int32_t device, home_settings_t* settings);

/** Writes the home settings (sends "shom", 15 bytes) from four values in the
 *  order of home_settings_t: the low 16 bits of `setting1` and `setting2`, all
 *  32 bits of `setting3`, the low 8 bits of `setting4`.
 *  @return as the set functions above. */
DCAXIS_API int32_t set_home_settings(int32_t device, int32_t setting1, int32_t setting2, int32_t setting3,
                                     int32_t setting4);

/* ---- Telemetry ---------------------------------------------------------------- */

/**
 * Reads the analog telemetry (sends "rdan", reads 54 bytes). Payload words 3,
 * 14, 22 and 23 are not reported but count in the CRC; `value9` comes from
 * word 10 and `value10` from word 9.
 * @param[out] data receives all twenty fields.
 * @return as the get functions above.
 */
DCAXIS_API int32_t get_analog_data(int32_t device, analog_data_t* data);

/**
 * Reads the chart telemetry (sends "getc", reads 32 bytes): payload words 0-6;
 * words 7-12 are not reported but count in the CRC.
 * @param[out] data receives all seven fields.
 * @return as the get functions above.
 */
DCAXIS_API int32_t get_chart_data(int32_t device, chart_data_t* data);

/* ---- Connection ----------------------------------------------------------- */

/**
 * Opens the serial port at `path` and gives it the controller's line settings
 * (115200 baud, 8 data bits, 2 stop bits, no flow control) and time-outs of one
 * second per byte. Exchanges nothing with the controller. On Linux the port is
 * also put in low-latency mode where its driver has one, so that a USB adapter
 * passes each short reply on at once (an FTDI adapter's latency timer then
 * reads 1 ms); on Windows, set the latency timer in the adapter driver's port
 * settings instead.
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
 *
 * On Linux the library knows which descriptors it opened as ports: a number
 * that is not one of them (standard input or error, a file of the program, a
 * port already closed) is refused before anything touches it. close_device()
 * then returns -1 with "error closing port: Bad file descriptor" and closes
 * nothing; every other function fails as on a port that refuses the purge
 * (-1, with no line of the exchange's own; command_update_firmware() still
 * says "updater: can't reset") and neither flushes, reads nor writes it. A closed handle whose number
 * has since gone to another port of the library is the caller's error, as
 * with any descriptor. The Windows library keeps no record of its handles
 * (a handle value is far less likely to name some other open object there)
 * and passes every value to the system.
 */
DCAXIS_API int32_t close_device(int32_t device);

/**
 * Tells whether a controller of this make answers at `path`: opens the port
 * with short time-outs (100 ms per byte), sends "geti" and accepts the port
 * only if the 20-byte reply has the right echo and checksum and its
 * manufacturer text is exactly "QOVR" (case-sensitive). The port is closed
 * again on every path, so no handle is left behind; on Linux a port that is
 * not accepted first gets back the line settings it had before the probe.
 * The library lock is held throughout; a silent port costs about 2 seconds.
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
 * After them come the ports of the search path that the host does not list
 * (DCAXIS_PORT_PATH, or the program's own: dcaxis_set_port_search_path of
 * dcaxis_core.h), each once, in its order; with none set, nothing more.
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
 *        is not listed). On Linux the port of the kernel's active console
 *        (/sys/class/tty/console/active) is neither probed nor listed.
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
 * The whole image is checked before the reset, so that a damaged image never
 * leaves the controller in its boot loader without a firmware.
 *
 * @param image the image text, only read; may be null when `length` is 0.
 * @param length the image's size in bytes.
 * @return 0 once the boot loader acknowledged the disconnect.
 *         -3 at once, sending nothing, for a negative `length` or a null
 *            `image` with a `length` above 0 (no line); for an image of
 *            length 0, one that ends without a closing line, a line without
 *            its terminator inside `length`, a line starting with a zero byte
 *            or a section line not 9 characters long ("updater: firmware file
 *            damaged"); and for a data line longer than 128 characters
 *            ("write_data failed").
 *         On a failure after the reset the function returns at once, without
 *         a disconnect (a later update starts again with the reset), with:
 *         the reset's -1/-4 ("updater: can't reset"); the connect's result
 *         ("updater: can't connect"); the section frame's result ("updater:
 *         can't start new section"); the data frame's result ("write_data
 *         failed"); the disconnect's result ("updater: can't disconnect"). A
 *         frame's result is -1 exchange failure, -4 device lost, -3 a wrong
 *         or damaged acknowledgement (logged as "service command ...",
 *         followed by an empty line).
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

#undef DCAXIS_CHECK_SIZE

#endif /* DCAXIS_H */
