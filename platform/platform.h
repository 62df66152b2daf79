// The boundary between the library and the host. Everything the library needs
// of the operating system goes through these few operations; platform/posix and
// platform/win32 each implement all of them and CMake builds exactly one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dcaxis::platform {

// ---- serial port -----------------------------------------------------------
// A port handle is the host's own handle value carried as a signed 32-bit
// integer; -1 is never a valid handle. The POSIX side knows which descriptors
// it opened and refuses every other one (the program's own terminal or files)
// in each operation below before touching it, with the error code of a bad
// handle; Windows keeps no record and leaves that check to the host.

// Opens the port for exclusive read/write use. Returns -1 and leaves the
// host's error code set when the port is missing, busy or not accessible.
// `cuttable`: the port's reads and writes take io_limits (on Windows an
// overlapped handle; the same port on POSIX).
int32_t port_open(const char* path, bool cuttable = false);

// Gives an open port the controller's line settings (115200 baud, 8 data bits,
// 2 stop bits, no flow control, raw) and the read/write time-outs for
// `timeout_multiplier_ms` per byte. False, with the error code set, on the
// first call that fails; nothing after it is attempted.
bool port_configure(int32_t port, uint32_t timeout_multiplier_ms);

// Discards everything in the transmit and receive buffers.
bool port_purge(int32_t port);

// What may end a write or read before the port's own time-outs: a deadline on
// the monotonic clock (monotonic_ms; 0 for none) and a wake object (0 for
// none). A call given limits ends at the deadline as at a time-out, and when
// the wake object is signalled it returns false with `woken` set. Only ports
// opened with `cuttable` take limits.
struct io_limits {
    uint64_t deadline_ms = 0;
    intptr_t wake = 0;
    bool woken = false;
};

// One write call under the port's time-outs: *written receives how many bytes
// went out before the call returned (0 when the time-out passed first).
bool port_write(int32_t port, const uint8_t* data, uint32_t count, uint32_t* written, io_limits* limits = nullptr);

// One write that never waits: what the port takes at once, *written set to
// how much of it that was. One write(2) on POSIX, safe in a signal handler;
// on Windows (where no signal handler runs) one write under the port's own
// time-outs. Only for ports opened with `cuttable`.
bool port_write_at_once(int32_t port, const uint8_t* data, uint32_t count, uint32_t* written);

// One read call under the port's time-outs: returns the moment `count` bytes
// have arrived, or when the total or the between-bytes time-out passes, with
// *received set to what arrived (0 for a silent line).
bool port_read(int32_t port, uint8_t* data, uint32_t count, uint32_t* received, io_limits* limits = nullptr);

// Closes the handle. False, with the error code set, if the host refuses.
bool port_close(int32_t port);

// What a port's driver held before port_configure changed it, kept by the
// caller so that a port found to have no controller is left as it was found
// (another program's device, a modem, a terminal).
struct port_state {
    alignas(8) unsigned char bytes[256];
};
// Reads the port's settings into `state`. False, with the error code set,
// when the host cannot report them.
bool port_save_state(int32_t port, port_state* state);
// Gives the port back the settings of `state`, as far as the host allows.
bool port_restore_state(int32_t port, const port_state& state);

// Whether a failed read or write means that the device is gone (unplugged,
// hung up) rather than an ordinary I/O error.
bool is_device_lost(uint32_t error_code);
// Whether a refused purge, read or write is what a line that has hung up
// gets: the codes above, and wherever the host tells a hang-up apart, its own.
bool is_hang_up(uint32_t error_code);

// ---- library lock -----------------------------------------------------------
// A named semaphore shared by every process of the user on the machine (of
// the log-on on Windows), with count 0 or 1 and no owner. The handle is an
// opaque non-zero value; 0 means there is none. No other user can make, hold
// or break it: on Linux it lives in a file of a directory in the user's home
// that only the user can add files to, which is refused (0, EACCES) when
// others could write there.

// unreachable (mark_take on Linux): the lock's file was replaced under this
// process, which cannot open the new one now (no descriptor left): the
// caller says so and tries again, as it waits for any hold.
enum class wait_result { obtained, timed_out, failed, unreachable };
constexpr uint32_t wait_forever = 0xFFFFFFFFu;

// Opens the existing one, or creates it free. Fails (0, error code set) also
// when the holder's mark below cannot be had under the same name.
intptr_t lock_create(const char* name);
wait_result lock_wait(intptr_t lock, uint32_t timeout_ms);
// Fails when the count is already 1. `mark`: the holder's mark (0 for none),
// whose file holds the count it took on Linux.
bool lock_release(intptr_t lock, intptr_t mark = 0);
void lock_close(intptr_t lock);
// Where the lock is (the file's path on Linux), or with `lock` 0, the place
// that refused the last lock_create, for the lines that report a lock refused
// or repaired; "" where there is nothing to add to the host's own text (the
// semaphore on Windows).
const char* lock_place_name(intptr_t lock);
// Whether lock_create, or a mark_take that moved on to a new file, found a
// damaged lock file of the user's (cut short, written over, of another
// layout) and put a new one in its stead since the last look: the size the
// damaged one had, else -1. Each one is told once.
long long lock_take_replaced_file_size();

// The holder's mark: an exclusive, named object beside the semaphore that the
// host itself gives up when its holder dies (a robust mutex in the lock's file
// on Linux, a mutex on Windows). The library takes it before the semaphore and drops it after
// giving the semaphore back, so a semaphore found taken by a thread that holds
// the mark belongs to a holder that is gone. Every hold takes its own mark
// (`*mark` receives it): two threads of one process exclude each other too.
// `timeout_ms` may be 0 (one attempt) or wait_forever.
wait_result mark_take(const char* name, uint32_t timeout_ms, intptr_t* mark);
void mark_drop(intptr_t mark);
// The mark and the semaphore together, only when both are free at once: the
// fast path of every uncontended hold, one call to the host on Windows (under
// wine every wait is a round trip to its server) and none on Linux. Obtained
// with both held and `*mark` set, else timed_out with neither taken and the
// caller takes them one by one.
wait_result lock_take_both_now(intptr_t lock, const char* name, intptr_t* mark);

// ---- port listing -----------------------------------------------------------
// A snapshot of the host's serial devices, walked by index in the host's order.

struct device_set;
enum class port_name_result { end_of_set, no_name, name };

device_set* device_set_open();  // null when the host cannot list its devices
// Copies the device's port name (zero-terminated) into `name`; a name that does
// not fit `capacity` with its terminator counts as no name.
port_name_result device_port_name(device_set* set, uint32_t index, char* name, std::size_t capacity);
void device_set_close(device_set* set);
// The device path for a port name ("\\.\COM7" on Windows, "/dev/ttyUSB0" here).
// Returns the length written, or -1 when it does not fit.
int device_path_for(const char* port_name, char* path, std::size_t capacity);
// Whether a port name has the form of the host's serial ports.
bool port_name_qualifies(const char* port_name);
// What separates the entries of a port search path (DCAXIS_PORT_PATH), as
// the host's own PATH separates its folders: ':' here, ';' on Windows.
extern const char search_path_separator;
// Appends the port paths one entry of a search path names: on POSIX each
// entry of a folder that leads to a character device (links followed, dot
// files left out, in the order the listing sorts names), else the entry
// itself when it leads to a character device; on Windows the device path of a port name ("COM7" gives
// "\\.\COM7"), else the entry itself. Throws std::bad_alloc only.
void add_search_entry_ports(const char* entry, std::vector<std::string>& paths);

// Whether the port carries the host's active kernel console: a probe would
// write its request onto the console and leave the console's line changed.
bool port_is_console(const char* port_name);

// ---- errors, time ---------------------------------------------------------------

uint32_t last_error();
// Appends the host's text for `code` to `out` (which holds `capacity` bytes,
// terminator included), as much as fits. Returns the number of characters
// written, 0 when the host has no text for the code.
std::size_t append_error_text(uint32_t code, char* out, std::size_t capacity);

void sleep_ms(uint32_t milliseconds);
// Milliseconds on a clock that never goes back; never 0.
uint64_t monotonic_ms();

// ---- wake objects ---------------------------------------------------------------
// Something a waiting read, write or sleep watches beside its own time-out, so
// that another thread, or a signal handler, can end the wait at once (an
// eventfd on Linux, an event on Windows). Opaque non-zero handles; 0 is none.
intptr_t wake_create();
void wake_close(intptr_t wake);
// Safe in a signal handler: one write of a counter, or SetEvent.
void wake_signal(intptr_t wake);
// Takes back every signal so far.
void wake_clear(intptr_t wake);
// Sleeps `milliseconds` unless the wake object is signalled first (true then).
bool wake_sleep(intptr_t wake, uint32_t milliseconds);

// ---- waiting for a value to change -------------------------------------------------
// What a controller's turn waits with. wait_while_equal blocks while `value`
// holds `old` (it may also return early: the caller looks again);
// wake_value_waiters, called after `value` has changed, ends every such wait
// on it. No wake-up is lost between a waiter's look and its sleep. Waking is
// safe in a signal handler on POSIX (a futex wake).
void wait_while_equal(const std::atomic<uint32_t>& value, uint32_t old);
void wake_value_waiters(const std::atomic<uint32_t>& value);

// ---- the shared object's entry points -------------------------------------------
// What the library that carries the entry points runs when it is loaded and
// unloaded. The platform calls them (from a constructor and destructor, or
// DllMain); the library that owns them defines this object. A library without
// them (the core alone) is linked without platform/*/library_entry.cpp.
struct entry_points {
    void (*load)();
    void (*unload)();
    // In a child the process forked, before anything else runs there (hosts
    // without fork never call it).
    void (*forked_child)();
};
extern const entry_points library_entry;

}  // namespace dcaxis::platform
