// Serial ports through the Windows communications API. The driver keeps the
// line settings and the time-outs, so every call here is one system call.
#include <windows.h>

#include "platform/platform.h"

namespace dcaxis::platform {
namespace {

HANDLE as_handle(int32_t port) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(port)); }

// Binary mode, no flow control of any kind and no replacing or stripping of
// bytes; a line error stops the transfer. DSR sensitivity and
// continue-transmit-on-XOFF stay as the port reports them.
void give_controller_flags(DCB& settings) {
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
    settings.fAbortOnError = TRUE;
}

}  // namespace

int32_t port_open(const char* path, bool cuttable) {
    // A cuttable port is overlapped, so that a wait on it can watch a wake
    // event beside it; the 50 functions' ports stay synchronous.
    const HANDLE port = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, cuttable ? FILE_FLAG_OVERLAPPED : 0, nullptr);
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
    give_controller_flags(settings);
    if (!::SetCommState(as_handle(port), &settings)) return false;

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

// One overlapped read or write that also ends at the limits' deadline (true,
// with what was transferred by then) or when their wake event is set (false,
// `woken`). The port's own time-outs still end it as a synchronous call would.
bool limited_transfer(HANDLE port, bool writing, void* data, uint32_t count, uint32_t* done, io_limits& limits) {
    *done = 0;
    OVERLAPPED transfer{};
    transfer.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!transfer.hEvent) return false;
    const BOOL started = writing ? ::WriteFile(port, data, count, nullptr, &transfer)
                                 : ::ReadFile(port, data, count, nullptr, &transfer);
    if (!started && ::GetLastError() != ERROR_IO_PENDING) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(transfer.hEvent);
        ::SetLastError(error);
        return false;
    }
    DWORD wait_ms = INFINITE;
    if (limits.deadline_ms != 0) {
        const uint64_t now = monotonic_ms();
        wait_ms = limits.deadline_ms > now ? static_cast<DWORD>(limits.deadline_ms - now) : 0;
    }
    const HANDLE events[2] = {transfer.hEvent, reinterpret_cast<HANDLE>(limits.wake)};
    const DWORD woke = ::WaitForMultipleObjects(limits.wake ? 2 : 1, events, FALSE, wait_ms);
    DWORD transferred = 0;
    bool ok = true;
    if (woke == WAIT_OBJECT_0) {
        ok = ::GetOverlappedResult(port, &transfer, &transferred, FALSE) != 0;
    } else {
        // Cut short: what arrived before the cancel still counts.
        ::CancelIoEx(port, &transfer);
        ::GetOverlappedResult(port, &transfer, &transferred, TRUE);
        if (woke == WAIT_OBJECT_0 + 1) {
            limits.woken = true;
            ok = false;
        }
    }
    const DWORD error = ::GetLastError();
    ::CloseHandle(transfer.hEvent);
    *done = transferred;
    if (!ok) ::SetLastError(limits.woken ? ERROR_OPERATION_ABORTED : error);
    return ok;
}

}  // namespace

bool port_write(int32_t port, const uint8_t* data, uint32_t count, uint32_t* written, io_limits* limits) {
    if (limits) return limited_transfer(as_handle(port), true, const_cast<uint8_t*>(data), count, written, *limits);
    DWORD done = 0;
    const BOOL ok = ::WriteFile(as_handle(port), data, count, &done, nullptr);
    *written = done;
    return ok != 0;
}

bool port_write_at_once(int32_t port, const uint8_t* data, uint32_t count, uint32_t* written) {
    // An overlapped write cannot be left running past the call; the port's
    // write time-outs bound it.
    io_limits port_time_outs_only;
    return limited_transfer(as_handle(port), true, const_cast<uint8_t*>(data), count, written, port_time_outs_only);
}

bool port_read(int32_t port, uint8_t* data, uint32_t count, uint32_t* received, io_limits* limits) {
    if (limits) return limited_transfer(as_handle(port), false, data, count, received, *limits);
    DWORD done = 0;
    const BOOL ok = ::ReadFile(as_handle(port), data, count, &done, nullptr);
    *received = done;
    return ok != 0;
}

bool port_close(int32_t port) { return ::CloseHandle(as_handle(port)) != 0; }

// Nothing is kept here: a probe on Windows leaves the port with the
// controller's settings, as it always has.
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
