/*
 * dcaxis core: one object per controller.
 *
 * This is the interface that new programs stand on. The 50 functions of
 * dcaxis.h are a compatibility layer over it; this one differs from them in
 * what a caller can rely on:
 *
 *  - One opaque dcaxis_controller per open controller. Calls on one
 *    controller are serialised, the threads of a process in the order they
 *    arrive (first come, first served); calls on different controllers run
 *    side by side. Other processes are kept off the port by its exclusive
 *    open. The machine-wide lock of dcaxis.h is never taken: a program of
 *    this interface neither waits for nor holds up the programs of dcaxis.h
 *    (it would share a port with none of them anyway, as the open is
 *    exclusive).
 *  - Nothing happens when the library is loaded or unloaded: no semaphore, no
 *    line, no wait. libdcaxis-core.so / dcaxis-core.dll export this interface
 *    alone (link with -ldcaxis-core: pkg-config dcaxis-core, CMake's
 *    dcaxis::dcaxis-core). libdcaxis.so / dcaxis.dll are built on the same
 *    code but export only the 50 functions of dcaxis.h, so a program that
 *    uses both links both.
 *  - Every call returns a dcaxis_result that says what happened, and each
 *    thread keeps the detail of its own last call on each controller
 *    (dcaxis_last_outcome), as it has its own errno.
 *  - The library writes nothing anywhere unless the program sets a log sink
 *    (dcaxis_set_log).
 *  - A time-out per exchange that the program chooses (dcaxis_set_timeout),
 *    about one second unless it does; dcaxis_interrupt ends a wait at once,
 *    and dcaxis_stop_now sends "stop" ahead of every waiting call. What the
 *    controller still sends of a reply that was cut short is never taken
 *    for a later call's reply.
 *
 * Conventions:
 *  - All functions run on the caller's thread and may be called from any
 *    thread. A controller object may be shared by threads; only
 *    dcaxis_close must not overlap with any other call on the same object.
 *  - Only dcaxis_stop_now, dcaxis_interrupt and dcaxis_result_text are
 *    async-signal-safe.
 *  - Outputs are written only on DCAXIS_DONE, except that a reading whose
 *    checksum is wrong (DCAXIS_CHECKSUM_MISMATCH) leaves the unverified
 *    values in the outputs. Inputs are never modified.
 *  - Texts the library returns (dcaxis_result_text, the record tables) are
 *    static: never freed, valid for the life of the process.
 *  - No exceptions and no C++ types cross this interface.
 *
 * The values the controller exchanges are 32-bit integers; which value means
 * what is the controller's own business. The record tables below
 * (dcaxis_group_describe) give each group's fields by name, offset, width
 * and signedness: the same tables the library itself converts with.
 */
#ifndef DCAXIS_CORE_H
#define DCAXIS_CORE_H

#include <stddef.h>
#include <stdint.h>

#ifndef DCAXIS_CORE_EXPORT
#define DCAXIS_CORE_EXPORT
#endif
#define DCAXIS_CORE_API DCAXIS_CORE_EXPORT

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Outcomes --------------------------------------------------------------- */

/** What a call did. Each value has a text (dcaxis_result_text). */
typedef enum dcaxis_result {
    DCAXIS_DONE = 0,              /**< the controller answered as it should */
    DCAXIS_NO_REPLY = 1,          /**< nothing came within the time-out */
    DCAXIS_SHORT_REPLY = 2,       /**< part of the reply came: received/expected say how much */
    DCAXIS_WRONG_ECHO = 3,        /**< a whole reply came, not the one asked for: `came` holds it */
    DCAXIS_CHECKSUM_MISMATCH = 4, /**< the reply's checksum is wrong: checksum_read/checksum_computed */
    DCAXIS_PORT_ERROR = 5,        /**< the system refused an open, read, write or setting: system_code/text */
    DCAXIS_LOST = 6,              /**< the device went away (unplugged, hung up): system_code/text */
    DCAXIS_NOT_THIS_MAKE = 7,     /**< a port answers, but not as a controller of this make */
    DCAXIS_BAD_ARGUMENT = 8,      /**< an argument was refused before anything was sent: `reason` */
    DCAXIS_DAMAGED_IMAGE = 9,     /**< a firmware image failed its check, nothing sent: image_line, reason */
    DCAXIS_CANCELLED = 10         /**< dcaxis_stop_now or dcaxis_interrupt ended the call */
} dcaxis_result;
#define DCAXIS_RESULT_COUNT 11

/** The detail of one outcome. Members that do not apply to `result` are 0 or "". */
typedef struct dcaxis_outcome {
    dcaxis_result result;
    uint32_t received;          /**< bytes of the reply that came (no reply, short reply, wrong echo) */
    uint32_t expected;          /**< bytes the reply should have had */
    uint8_t came[8];            /**< wrong echo: the bytes where the echo or the service words belong */
    uint32_t came_length;       /**< how many of `came` are set */
    uint32_t checksum_read;     /**< checksum mismatch: the checksum as it came */
    uint32_t checksum_computed; /**< and as the payload gives it */
    uint32_t system_code;       /**< port error, lost: errno on POSIX, GetLastError() on Windows */
    char system_text[256];      /**< the system's text for system_code */
    int32_t image_line;         /**< damaged image: the line, counted from 1 (0 when unknown) */
    char reason[96];            /**< damaged image, bad argument: why */
} dcaxis_outcome;

/** A static English text for each result ("no reply", ...); "unknown result"
 *  for a value outside the enum. Async-signal-safe. */
DCAXIS_CORE_API const char* dcaxis_result_text(dcaxis_result result);

/* ---- Log sink ----------------------------------------------------------------- */

typedef enum dcaxis_log_level {
    DCAXIS_LOG_NONE = 0,
    DCAXIS_LOG_ERROR = 1,   /**< a failure of a system call, with the system's text */
    DCAXIS_LOG_WARNING = 2, /**< a refused reply or image, a failed step of the boot loader */
    /** One line for each call on a controller, once it has ended: the port,
     *  the operation and its outcome with the detail that applies,
     *  "/dev/ttyUSB0: read status: done", "/dev/ttyUSB0: move: short reply
     *  (12 of 24 bytes)". Setting a time-out logs nothing. */
    DCAXIS_LOG_OUTCOME = 3,
    /** Every frame each exchange sends and receives, in hexadecimal, one line
     *  each: "sent 4 bytes: 67 65 74 73", "received 24 bytes: 02 00 ...";
     *  a frame that went out or came only in part says so ("received 12 of
     *  24 bytes: ...", "received 0 of 24 bytes"). The rest of a reply that a
     *  stop, an interrupt or a cancel cut into, taken off the line before a
     *  later request, is "dropped 24 bytes: ...". A stop sent by
     *  dcaxis_stop_now while no call is in flight logs no frame (it may run
     *  in a signal handler). */
    DCAXIS_LOG_FRAME = 4
} dcaxis_log_level;

/** Receives one line, without line feed; `line` is valid during the call only. */
typedef void (*dcaxis_log_fn)(void* context, dcaxis_log_level level, const char* line);

/**
 * Sets the process's log sink for the calls of this interface: lines of
 * `level` and more severe go to `sink` with `context` (DCAXIS_LOG_FRAME:
 * the frames as well as each call's outcome, the warnings and errors). A null sink (the
 * default) drops every line. The sink may be called from any thread that is
 * inside a call, several at a time, and must not call back into the
 * library. The lines of dcaxis.h's 50 functions go to standard error as
 * always, whatever is set here, and never include frames. Not to be called while calls are in flight.
 */
DCAXIS_CORE_API void dcaxis_set_log(dcaxis_log_fn sink, dcaxis_log_level level, void* context);

/* ---- Opening and closing -------------------------------------------------------- */

typedef struct dcaxis_controller dcaxis_controller;

/**
 * Opens the port at `path` ("/dev/ttyACM0", "\\\\.\\COM7") for this process
 * alone, gives it the controller's line settings, and runs the init
 * handshake ("gets", and "init" when the controller is not ready; up to
 * about 5 s of waits) unless `raw` is non-zero.
 * @param[out] controller receives the object on DCAXIS_DONE, else null. The
 *             caller owns it and gives it back with dcaxis_close.
 * @param[out] detail     may be null; receives the outcome's detail.
 * @return DCAXIS_DONE; DCAXIS_PORT_ERROR (missing, busy, not a port);
 *         DCAXIS_BAD_ARGUMENT (null path or output); or the handshake's
 *         outcome, the port closed again: its last failed reading (no reply,
 *         ...), or DCAXIS_NOT_THIS_MAKE when every reading answered and none
 *         showed a ready state.
 */
DCAXIS_CORE_API dcaxis_result dcaxis_open(const char* path, int32_t raw, dcaxis_controller** controller,
                                          dcaxis_outcome* detail);

/**
 * Finds the controller whose "gser" number is `serial_number` by discovery
 * with probing, then opens it as dcaxis_open(path, 0, ...). Ports held by
 * other programs are passed over.
 * @return as dcaxis_open; DCAXIS_NOT_THIS_MAKE when no controller has that number.
 */
DCAXIS_CORE_API dcaxis_result dcaxis_open_serial(uint32_t serial_number, dcaxis_controller** controller,
                                                 dcaxis_outcome* detail);

/** What dcaxis_reopen found when its controller answered again. */
typedef struct dcaxis_reopen_report {
    char path_before[256];    /**< the path the controller had before */
    char path_now[256];       /**< and the one it answers on now */
    int32_t port_changed;     /**< 1 when they differ */
    int32_t status_known;     /**< 1 when a status reading before the loss gave state and position */
    int32_t state_before;     /**< that reading's `state` */
    int32_t position_before;  /**< and its position (status3) */
    int32_t state_now;        /**< the reading made after the reopen, before anything else was sent */
    int32_t position_now;
    int32_t position_jumped;  /**< 1 when known before and different now: the axis moved while out of reach */
    /** 1 when the controller was in a ready state (1-3) before and is not
     *  now: a controller powered on anew waits for its init, which
     *  dcaxis_reopen does not send. */
    int32_t restarted;
    int32_t status[9];        /**< the whole status reading after the reopen, in the table's order */
} dcaxis_reopen_report;

/**
 * Finds the controller again after its port was lost (unplugged, powered
 * off, hung up), by its serial number, on whatever port it has now, and
 * takes that port for this object. The serial number is the one
 * dcaxis_open_serial opened it by, or else the one the object read last
 * (dcaxis_read_group of DCAXIS_GROUP_SERIAL_NUMBER).
 *
 * The old port is closed first (a descriptor of it held open would keep
 * the device's old name taken). Then, until `wait_ms` has passed, in rounds
 * about 50 ms apart: the old path first, then every port discovery lists
 * (dcaxis_list_ports, its search path included), each opened briefly, asked
 * "geti" and "gser", and closed again unless it answers as this make with
 * this number. A different controller on the old path is never taken for
 * this one. Once found, "gets" is read before anything else is sent and
 * compared with the last status the object read before the loss; nothing
 * else is sent: no init, no motion is resent, whatever was in flight.
 * dcaxis_stop_now and dcaxis_interrupt end the wait (DCAXIS_CANCELLED).
 * The time-out set on the object stays. No other call may use the object's
 * path text (dcaxis_path) while this one runs; it changes to the new path.
 *
 * @param wait_ms how long to look for it: 0 looks once.
 * @param[out] report may be null; receives what changed on DCAXIS_DONE,
 *             and is zeroed otherwise.
 * @return DCAXIS_DONE, the controller open on its port and its status read;
 *         DCAXIS_LOST when it did not come back within `wait_ms` (the
 *         object then has no port: every call but this one and dcaxis_close
 *         gives DCAXIS_PORT_ERROR); DCAXIS_BAD_ARGUMENT when the object
 *         knows no serial number; DCAXIS_CANCELLED; or the status reading's
 *         failure, the new port kept.
 */
DCAXIS_CORE_API dcaxis_result dcaxis_reopen(dcaxis_controller* controller, uint32_t wait_ms,
                                            dcaxis_reopen_report* report);

/**
 * One English line of what a reopen changed, the same for every front end:
 * "back on /dev/ttyACM1 (was /dev/ttyACM0); the position jumped from 1200
 * to 0; the controller restarted (state 0, it waits for its init)", or
 * "back on /dev/ttyACM0; state and position as before" ("; at position N"
 * when no status had been read before the loss). Written into `text` (of
 * `capacity` bytes, terminator included), cut to fit. Returns the length
 * the whole line has.
 */
DCAXIS_CORE_API size_t dcaxis_reopen_text(const dcaxis_reopen_report* report, char* text, size_t capacity);

/** Closes the port and frees the object. Null is accepted. No other call on
 *  the same object may be in flight or follow. */
DCAXIS_CORE_API void dcaxis_close(dcaxis_controller* controller);

/** The path it was opened with, or found again at by dcaxis_reopen (owned
 *  by the object; valid until the next dcaxis_reopen or dcaxis_close). */
DCAXIS_CORE_API const char* dcaxis_path(const dcaxis_controller* controller);

/* ---- Discovery ---------------------------------------------------------------------- */

/**
 * Lists the host's serial ports that may have a controller behind them
 * (Linux: ttyUSB and ttyACM; Windows: COM ports), then the ports of the
 * search path that the host does not list itself (see
 * dcaxis_set_port_search_path). With `probe` non-zero each
 * is opened briefly with short time-outs (100 ms a byte) and kept only if it
 * answers "geti" as a controller of this make; ports held by other programs
 * are passed over. The console's port is never probed.
 * @param[out] paths receives an array of `*count` texts, or null when none;
 *             the caller gives it back with dcaxis_free_paths.
 * @return DCAXIS_DONE, also for an empty list (a host that cannot list its
 *         devices lists none); DCAXIS_BAD_ARGUMENT for null outputs. Lines
 *         of the probes (ports that cannot be opened) go to the log sink.
 */
DCAXIS_CORE_API dcaxis_result dcaxis_list_ports(int32_t probe, char*** paths, int32_t* count);
DCAXIS_CORE_API void dcaxis_free_paths(char** paths, int32_t count);

/**
 * Sets the process's port search path: ports that discovery
 * (dcaxis_list_ports, dcaxis_open_serial, dcaxis_reopen, and
 * enumerate_devices of dcaxis.h) looks at beside the host's own list, for
 * ports the host does not list as serial devices (ptys of virtual
 * controllers, links a udev rule makes, COM ports mapped by wine).
 * Entries are separated as the host's PATH separates its folders (':' on
 * Linux, ';' on Windows). On Linux an entry is a port's path (left out
 * unless it leads to a character device), or a folder
 * whose entries that lead to a character device are each a port (dot files
 * and links to nothing left out), listed in name order; on Windows a port
 * name ("COM7") or a device path ("\\.\COM7"). Each port is listed once,
 * after the host's own, in the search path's order. Null goes back to the
 * environment's DCAXIS_PORT_PATH, which holds the same form and is read at
 * each discovery; "" searches nothing more. The text is copied. Safe from
 * any thread; a discovery that has begun keeps the path it read.
 */
DCAXIS_CORE_API void dcaxis_set_port_search_path(const char* search_path);

/** Whether a controller of this make answers at `path`, probed as above:
 *  DCAXIS_DONE, DCAXIS_NOT_THIS_MAKE, or DCAXIS_PORT_ERROR if it cannot be opened. */
DCAXIS_CORE_API dcaxis_result dcaxis_probe(const char* path, dcaxis_outcome* detail);

/* ---- Time-outs, stop and interrupt ------------------------------------------------------ */

/**
 * The time one exchange (request and whole reply) may take in all, in
 * milliseconds (1 to 3600000; others are refused with DCAXIS_BAD_ARGUMENT).
 * The default is 1000. Waits on the controller's lock do not count. Takes
 * effect from the next exchange.
 */
DCAXIS_CORE_API dcaxis_result dcaxis_set_timeout(dcaxis_controller* controller, uint32_t milliseconds);
DCAXIS_CORE_API uint32_t dcaxis_timeout(const dcaxis_controller* controller);

/**
 * Stops the motor as soon as the port allows. Safe from any thread and from
 * a signal handler; keeps errno as it found it.
 *
 * A call of this controller that waits for a reply, a trickle of one, or in
 * one of the handshake's pauses stops waiting at once, and the next frame on
 * the port is "stop", ahead of every call that waits for the controller: the
 * thread that was cut short sends it before it lets the next call in, and
 * only then returns DCAXIS_CANCELLED, once the stop is answered or the
 * controller's time-out has passed (one exchange; its outcome is not kept).
 * The stop goes out at once, while the controller may still be sending the
 * reply that was cut into; its echo is told apart from the rest of that
 * reply, which is taken off the line. So when the cut call returns, the stop
 * has been written (unless the port refused it), the program may end, and
 * no late reply is left for the next call to take for its own.
 *
 * When no call is in flight or waiting, this call writes "stop" itself on
 * the calling thread: atomic flags, one write to a wake descriptor (SetEvent
 * on Windows) and one non-blocking write of the frame, nothing else (no
 * log line, no outcome kept, no wait for the echo), and returns. The next
 * call on the controller first awaits the stop's echo, up to the time-out,
 * and takes it off the line. A port that takes no part of the frame at once
 * (refused, or its buffer full) leaves the stop to the next call, which sends
 * it first.
 *
 * What can still delay the stop: a frame already being written (at most 86
 * bytes, under 8 ms at 115200 baud: a frame always goes out whole); and a
 * firmware update after its reset, which runs to its end so that the
 * controller is not left without firmware; the stop follows it.
 */
DCAXIS_CORE_API void dcaxis_stop_now(dcaxis_controller* controller);

/** Ends the call of this controller that waits now (DCAXIS_CANCELLED) and
 *  sends nothing. Async-signal-safe, returns at once; with no call in flight
 *  it has no effect. For Ctrl-C: the handler calls this, the program goes on.
 *  The controller goes on with the reply that was cut into: the next call
 *  first awaits the rest of it, up to the end of the cut exchange's
 *  time-out, and takes it off the line before its own request. */
DCAXIS_CORE_API void dcaxis_interrupt(dcaxis_controller* controller);

/* ---- The last outcome ------------------------------------------------------------------- */

/** The detail of the last call on this controller that the calling thread
 *  has made and that has ended: other threads' calls on the same controller
 *  never change it. A controller keeps it for the 16 threads that called it
 *  last; for a thread that has not called it, or is not among those, it is
 *  DCAXIS_DONE with every other member 0. The stop that dcaxis_stop_now sends
 *  on the calling thread is not kept. `detail` may be null; returns its result. */
DCAXIS_CORE_API dcaxis_result dcaxis_last_outcome(const dcaxis_controller* controller, dcaxis_outcome* detail);

/* ---- Commands --------------------------------------------------------------------------- */

/** The action commands without data, each one exchange answered by its echo. */
typedef enum dcaxis_action {
    DCAXIS_STOP = 0,          /**< "stop" */
    DCAXIS_ZERO = 1,          /**< "zero" */
    DCAXIS_HOME = 2,          /**< "home" */
    DCAXIS_LEFT = 3,          /**< "left" */
    DCAXIS_RIGHT = 4,         /**< "rigt" */
    DCAXIS_READ_SETTINGS = 5, /**< "read": settings from the controller's store */
    DCAXIS_SAVE_SETTINGS = 6, /**< "save": settings into the controller's store */
    DCAXIS_CALIBRATE = 7,     /**< "calb" */
    DCAXIS_INIT = 8           /**< "init" */
} dcaxis_action;

/** Sends the action's four letters and checks the echo. DCAXIS_BAD_ARGUMENT
 *  for an action outside the enum. */
DCAXIS_CORE_API dcaxis_result dcaxis_command(dcaxis_controller* controller, dcaxis_action action);
/** "move" to an absolute position, "movr" by an offset: the value as 4 bytes, little-endian. */
DCAXIS_CORE_API dcaxis_result dcaxis_move(dcaxis_controller* controller, int32_t position);
DCAXIS_CORE_API dcaxis_result dcaxis_movr(dcaxis_controller* controller, int32_t offset);

/** Runs the init handshake on an open controller (as dcaxis_open does). */
DCAXIS_CORE_API dcaxis_result dcaxis_init(dcaxis_controller* controller);

/* ---- Records ------------------------------------------------------------------------------ */

/** The controller's records. Status, telemetry, firmware version and serial
 *  number are read only, the serial setting ("sser") written only. */
typedef enum dcaxis_group {
    DCAXIS_GROUP_STATUS = 0,           /**< "gets", 9 values */
    DCAXIS_GROUP_CALIBRATION = 1,      /**< "gcal"/"scal", 12 */
    DCAXIS_GROUP_PWM = 2,              /**< "gpwm"/"spwm", 1 */
    DCAXIS_GROUP_FEEDBACK = 3,         /**< "gfbs"/"sfbs", 2 */
    DCAXIS_GROUP_MOVE = 4,             /**< "gmov"/"smov", 3 */
    DCAXIS_GROUP_ENGINE = 5,           /**< "geng"/"seng", 7 */
    DCAXIS_GROUP_SECURE = 6,           /**< "gsec"/"ssec", 3 */
    DCAXIS_GROUP_EDGES = 7,            /**< "geds"/"seds", 4 */
    DCAXIS_GROUP_PID = 8,              /**< "gpid"/"spid", 21 */
    DCAXIS_GROUP_SYNC = 9,             /**< "gsyn"/"ssyn", 6 */
    DCAXIS_GROUP_HOME = 10,            /**< "ghom"/"shom", 4 */
    DCAXIS_GROUP_ANALOG = 11,          /**< "rdan", 20 */
    DCAXIS_GROUP_CHART = 12,           /**< "getc", 7 */
    DCAXIS_GROUP_FIRMWARE_VERSION = 13, /**< "gfwv", 3: major, minor, release */
    DCAXIS_GROUP_SERIAL_NUMBER = 14,   /**< "gser", 1 */
    DCAXIS_GROUP_SERIAL_SETTING = 15   /**< "sser", 2 */
} dcaxis_group;
#define DCAXIS_GROUP_COUNT 16

typedef struct dcaxis_field_info {
    const char* name;  /**< "setting1", "status3", "coeffs_a[0]", "value9" */
    uint32_t offset;   /**< in the payload */
    uint32_t width;    /**< bytes: 1, 2 or 4; 0 for a value with no bytes of its own
                            (sync setting4, bits 2-3 of byte 0; status `reserved`, always 0) */
    int32_t is_signed; /**< read sign-extended (1) or zero-extended (0); 4-byte values are copied */
} dcaxis_field_info;

typedef struct dcaxis_group_info {
    const char* name;          /**< "status", "pid", "analog", ... */
    const char* get_code;      /**< "" for a group that is only written */
    const char* set_code;      /**< "" for a group that is only read */
    uint32_t payload_length;   /**< bytes; a checksum (2) and the echo (4) frame it */
    uint32_t field_count;
    const dcaxis_field_info* fields;  /**< in value order */
} dcaxis_group_info;

/** The table of a group (static), or null for a value outside the enum. */
DCAXIS_CORE_API const dcaxis_group_info* dcaxis_group_describe(dcaxis_group group);

/**
 * Reads a group ("gets", "gpid", ...: one exchange) into `values`, one
 * 32-bit integer per field in table order.
 * @param count must be the group's field_count, else DCAXIS_BAD_ARGUMENT.
 * @return DCAXIS_DONE; no/short reply, wrong echo (values untouched);
 *         checksum mismatch (values hold the unverified reading).
 */
DCAXIS_CORE_API dcaxis_result dcaxis_read_group(dcaxis_controller* controller, dcaxis_group group,
                                                int32_t* values, uint32_t count);
/** Writes a group: each value's low 8 or 16 bits (all 32 for 4-byte fields)
 *  with the payload's checksum; reserved bytes go as zero. The echo is checked. */
DCAXIS_CORE_API dcaxis_result dcaxis_write_group(dcaxis_controller* controller, dcaxis_group group,
                                                 const int32_t* values, uint32_t count);

/** "geti": the three texts, each zero-terminated (4, 2 and 8 characters). */
DCAXIS_CORE_API dcaxis_result dcaxis_device_information(dcaxis_controller* controller, char manufacturer[5],
                                                        char short_text[3], char long_text[9]);

/* ---- Service: the boot loader ------------------------------------------------------------------ */

/** Sends the reset frame (F0 00 00 00), which nothing answers. */
DCAXIS_CORE_API dcaxis_result dcaxis_reset(dcaxis_controller* controller);

/**
 * Reports an update's progress: `sent` of `total` image bytes. Return
 * non-zero to cancel; this is honoured only before the reset (the first call,
 * with sent 0): from the reset on the update runs to its end.
 */
typedef int32_t (*dcaxis_progress_fn)(void* context, uint32_t sent, uint32_t total);

/**
 * Writes a firmware image (TI-TXT text of `length` bytes). The image is
 * checked whole first (DCAXIS_DAMAGED_IMAGE with the line and why, nothing
 * sent); then the reset, the boot loader's connect, each line, the
 * disconnect. `progress` may be null. A cancel (by `progress`,
 * dcaxis_stop_now or dcaxis_interrupt) before the reset ends the call with
 * DCAXIS_CANCELLED and nothing sent; after it, the update goes on.
 * @return DCAXIS_DONE; the first failing step's outcome (no reply, wrong
 *         echo: the boot loader refused a frame, ...), the controller then
 *         in its boot loader: run the update again.
 */
DCAXIS_CORE_API dcaxis_result dcaxis_update_firmware(dcaxis_controller* controller, const char* image,
                                                     uint32_t length, dcaxis_progress_fn progress,
                                                     void* context);

/** Reset, then the boot loader's key write with the key's 4 bytes. */
DCAXIS_CORE_API dcaxis_result dcaxis_write_key(dcaxis_controller* controller, uint32_t key);

/** The presence query: *present 1 when the controller holds a firmware, 0 when not. */
DCAXIS_CORE_API dcaxis_result dcaxis_has_firmware(dcaxis_controller* controller, int32_t* present);

#ifdef __cplusplus
}
#endif

#endif /* DCAXIS_CORE_H */
