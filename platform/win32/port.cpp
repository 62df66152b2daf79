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

int32_t port_open(const char* path) {
    const HANDLE port = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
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

bool port_write(int32_t port, const uint8_t* data, uint32_t count, uint32_t* written) {
    DWORD done = 0;
    const BOOL ok = ::WriteFile(as_handle(port), data, count, &done, nullptr);
    *written = done;
    return ok != 0;
}

bool port_read(int32_t port, uint8_t* data, uint32_t count, uint32_t* received) {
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

}  // namespace dcaxis::platform
