// Serial ports through the Windows communications API. The driver keeps the
// line settings and the time-outs, so every call here is one system call.
//
// Two kinds of port. The 50 functions' ports are synchronous, shared for read
// and write and abort on a line error, the settings those functions promise.
// The core's ports ("cuttable") are what Windows itself expects of a COM port:
// opened exclusively (share mode 0), overlapped so that a wait can watch a wake
// event beside the transfer, and with abort-on-error off, so that one framing
// fault or break costs a garbled reply (which the echo and checksum refuse)
// rather than every later transfer. Each of them has its transfer state here,
// for as long as it is open: the kernel writes into an OVERLAPPED until the
// transfer has ended, so that state must outlive every transfer, cut or not.
#include <windows.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/platform.h"

namespace dcaxis::platform {
namespace {

HANDLE as_handle(int32_t port) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(port)); }

// One overlapped transfer's state per direction, and the event each waits on;
// and the port's claim (below).
struct overlapped_port {
    OVERLAPPED transfer[2]{};  // [0] reads, [1] writes
    HANDLE claim = nullptr;
    ~overlapped_port() {
        for (OVERLAPPED& each : transfer)
            if (each.hEvent) ::CloseHandle(each.hEvent);
        if (claim) ::CloseHandle(claim);
    }
};

// Share mode 0 is what makes a COM port exclusive on Windows, but wine does
// not check share modes on devices: there a second program of the prefix
// would open the same port beside the first. So a core port also holds a
// named object of the session for its path, which exists as long as a handle
// to it is open (the system closes those of a program that dies). A second
// core open finds it and is refused as Windows refuses a shared open.
HANDLE claim_port(const char* path) {
    char name[300] = "Local\\dcaxis-port-";
    std::size_t at = std::strlen(name);
    for (const char* c = path; *c && at + 1 < sizeof name; ++c) {
        const char upper = (*c >= 'a' && *c <= 'z') ? static_cast<char>(*c - 'a' + 'A') : *c;
        name[at++] = upper == '\\' ? '/' : upper;  // no backslash past the namespace
    }
    name[at] = '\0';
    const HANDLE claim = ::CreateMutexA(nullptr, FALSE, name);
    if (!claim) return nullptr;
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(claim);
        ::SetLastError(ERROR_SHARING_VIOLATION);
        return nullptr;
    }
    return claim;
}

// The cuttable ports that are open, by handle. Taken only to find a port's
// state or to add or remove one, never across a transfer.
std::mutex overlapped_ports_guard;
std::unordered_map<intptr_t, std::unique_ptr<overlapped_port>> overlapped_ports;

overlapped_port* overlapped_state(int32_t port) {
    const std::lock_guard<std::mutex> hold(overlapped_ports_guard);
    const auto found = overlapped_ports.find(port);
    return found == overlapped_ports.end() ? nullptr : found->second.get();
}

// Binary mode, no flow control of any kind and no replacing or stripping of
// bytes. A line error stops every transfer until it is cleared on the 50
// functions' ports, and not on the core's. DSR sensitivity and
// continue-transmit-on-XOFF stay as the port reports them.
void give_controller_flags(DCB& settings, bool abort_on_error) {
    settings.fBinary = TRUE;
    settings.fParity = FALSE;
    settings.fOutxCtsFlow = FALSE;
    settings.fOutxDsrFlow = FALSE;
    settings.fDtrControl = DTR_CONTROL_DISABLE;
    settings.fOutX = FALSE;
    settings.fInX = FALSE;
    settings.fErrorChar = FALSE;
    settings.fNull = FALSE;
    settings.fRtsControl = RTS_CONTROL_DISABLE;
    settings.fAbortOnError = abort_on_error ? TRUE : FALSE;
}

}  // namespace

int32_t port_open(const char* path, bool cuttable) {
    const DWORD sharing = cuttable ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
    const HANDLE port = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, sharing, nullptr, OPEN_EXISTING,
                                      cuttable ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) return -1;
    // A device handle is 32 bits wide on every architecture. 64-bit Windows
    // gives kernel handles that fit (sign-extended); one that ever did not
    // would name another object once cut down, so it is refused.
    const intptr_t value = reinterpret_cast<intptr_t>(port);
    if (value != static_cast<int32_t>(value)) {
        ::CloseHandle(port);
        ::SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    if (cuttable) {
        auto state = std::make_unique<overlapped_port>();
        state->claim = claim_port(path);
        if (!state->claim) {
            const DWORD error = ::GetLastError();
            ::CloseHandle(port);
            ::SetLastError(error);
            return -1;
        }
        for (OVERLAPPED& each : state->transfer) {
            each.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
            if (!each.hEvent) {
                const DWORD error = ::GetLastError();
                ::CloseHandle(port);
                ::SetLastError(error);
                return -1;
            }
        }
        const std::lock_guard<std::mutex> hold(overlapped_ports_guard);
        overlapped_ports[value] = std::move(state);
    }
    return static_cast<int32_t>(value);
}

bool port_configure(int32_t port, uint32_t timeout_multiplier_ms) {
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (!::GetCommState(as_handle(port), &settings)) return false;
    // The parity scheme and everything not named here stay as the port reports them.
    settings.BaudRate = CBR_115200;
    settings.ByteSize = 8;
    settings.StopBits = TWOSTOPBITS;
    const bool cuttable = overlapped_state(port) != nullptr;
    give_controller_flags(settings, !cuttable);
    if (!::SetCommState(as_handle(port), &settings)) return false;
    // A line error that came before this open would still be pending.
    if (cuttable) ::ClearCommError(as_handle(port), nullptr, nullptr);

    COMMTIMEOUTS timeouts{};
    if (!::GetCommTimeouts(as_handle(port), &timeouts)) return false;
    timeouts.ReadIntervalTimeout = timeout_multiplier_ms;
    timeouts.ReadTotalTimeoutMultiplier = timeout_multiplier_ms;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = timeout_multiplier_ms;
    timeouts.WriteTotalTimeoutConstant = 0;
    return ::SetCommTimeouts(as_handle(port), &timeouts) != 0;
}

bool port_purge(int32_t port) { return ::PurgeComm(as_handle(port), PURGE_TXCLEAR | PURGE_RXCLEAR) != 0; }

namespace {

// Waits for a started transfer to end and takes its count. True when it ended
// by itself; false with the host's code when it failed, or when it was
// cancelled (ERROR_OPERATION_ABORTED), which is how a cut or the deadline
// ends one.
bool transfer_result(HANDLE port, OVERLAPPED& transfer, bool wait, DWORD* transferred) {
    *transferred = 0;
    return ::GetOverlappedResult(port, &transfer, transferred, wait ? TRUE : FALSE) != 0;
}

// One overlapped read or write that also ends at the limits' deadline (true,
// with what was transferred by then) or when their wake event is set (false,
// `woken`). The port's own time-outs still end it as a synchronous call would.
// Whatever ends the wait, the transfer has ended before this returns: a
// cancelled one is waited for, so that nothing is written into `data` or the
// port's OVERLAPPED after the caller has gone on.
bool limited_transfer(int32_t port_value, bool writing, void* data, uint32_t count, uint32_t* done,
                      io_limits& limits) {
    *done = 0;
    overlapped_port* state = overlapped_state(port_value);
    if (!state) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    const HANDLE port = as_handle(port_value);
    OVERLAPPED& transfer = state->transfer[writing ? 1 : 0];
    const HANDLE event = transfer.hEvent;
    transfer = OVERLAPPED{};
    transfer.hEvent = event;
    if (!::ResetEvent(event)) return false;
    const BOOL started = writing ? ::WriteFile(port, data, count, nullptr, &transfer)
                                 : ::ReadFile(port, data, count, nullptr, &transfer);
    DWORD transferred = 0;
    if (!started) {
        if (::GetLastError() != ERROR_IO_PENDING) return false;  // nothing is pending
    } else {
        // Done at once (bytes already there): no wait, no cancel.
        const bool ok = transfer_result(port, transfer, true, &transferred);
        *done = transferred;
        return ok;
    }
    DWORD wait_ms = INFINITE;
    if (limits.deadline_ms != 0) {
        const uint64_t now = monotonic_ms();
        wait_ms = limits.deadline_ms > now ? static_cast<DWORD>(limits.deadline_ms - now) : 0;
    }
    const HANDLE events[2] = {event, reinterpret_cast<HANDLE>(limits.wake)};
    const DWORD woke = ::WaitForMultipleObjects(limits.wake ? 2 : 1, events, FALSE, wait_ms);
    if (woke == WAIT_OBJECT_0) {
        const bool ok = transfer_result(port, transfer, true, &transferred);
        *done = transferred;
        return ok;
    }
    const DWORD wait_error = woke == WAIT_FAILED ? ::GetLastError() : ERROR_SUCCESS;
    // Cut short by the wake, the deadline or a failed wait. A cancel that
    // finds nothing to cancel (ERROR_NOT_FOUND) met a transfer that had just
    // ended; any other refusal leaves it running, and it is waited for to
    // its own end (the port's time-outs bound it) rather than left writing
    // into memory the caller is about to reuse.
    ::CancelIoEx(port, &transfer);
    const bool ended_by_itself = transfer_result(port, transfer, true, &transferred);
    const DWORD transfer_error = ended_by_itself ? ERROR_SUCCESS : ::GetLastError();
    *done = transferred;  // what arrived before the cancel still counts
    if (woke == WAIT_OBJECT_0 + 1) {
        limits.woken = true;
        ::SetLastError(ERROR_OPERATION_ABORTED);
        return false;
    }
    if (woke == WAIT_FAILED) {
        ::SetLastError(wait_error);
        return false;
    }
    // The deadline: as a time-out, with what came by then; a transfer that
    // failed on its own before the cancel reached it keeps its failure.
    if (!ended_by_itself && transfer_error != ERROR_OPERATION_ABORTED) {
        ::SetLastError(transfer_error);
        return false;
    }
    return true;
}

}  // namespace

bool port_write(int32_t port, const uint8_t* data, uint32_t count, uint32_t* written, io_limits* limits) {
    if (limits) return limited_transfer(port, true, const_cast<uint8_t*>(data), count, written, *limits);
    DWORD done = 0;
    const BOOL ok = ::WriteFile(as_handle(port), data, count, &done, nullptr);
    *written = done;
    return ok != 0;
}

bool port_write_at_once(int32_t port, const uint8_t* data, uint32_t count, uint32_t* written) {
    // An overlapped write cannot be left running past the call; the port's
    // write time-outs bound it.
    io_limits port_time_outs_only;
    return limited_transfer(port, true, const_cast<uint8_t*>(data), count, written, port_time_outs_only);
}

bool port_read(int32_t port, uint8_t* data, uint32_t count, uint32_t* received, io_limits* limits) {
    if (limits) return limited_transfer(port, false, data, count, received, *limits);
    DWORD done = 0;
    const BOOL ok = ::ReadFile(as_handle(port), data, count, &done, nullptr);
    *received = done;
    return ok != 0;
}

bool port_close(int32_t port) {
    std::unique_ptr<overlapped_port> state;
    {
        const std::lock_guard<std::mutex> hold(overlapped_ports_guard);
        const auto found = overlapped_ports.find(port);
        if (found != overlapped_ports.end()) {
            state = std::move(found->second);
            overlapped_ports.erase(found);
        }
    }
    return ::CloseHandle(as_handle(port)) != 0;
}

// Nothing is kept here: a probe on Windows leaves the port with the
// controller's settings.
bool port_save_state(int32_t, port_state*) { return true; }
bool port_restore_state(int32_t, const port_state&) { return true; }

// What Windows reports when a USB serial device goes away under an open handle,
// and on every call after a line error with abort-on-error set.
bool is_device_lost(uint32_t error_code) {
    return error_code == ERROR_GEN_FAILURE || error_code == ERROR_OPERATION_ABORTED;
}

// Wine reports a pty's hang-up so: a read that waits on the line as it goes
// ends with a broken pipe, and every call after it is refused as not ready
// (the host's EIO).
bool is_hang_up(uint32_t error_code) {
    return is_device_lost(error_code) || error_code == ERROR_BROKEN_PIPE || error_code == ERROR_NOT_READY;
}

}  // namespace dcaxis::platform
