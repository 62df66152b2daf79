// The Windows build's exchange cost, against a bare Win32 loop on the same COM
// port (PurgeComm, WriteFile, ReadFile with the library's time-outs) that also
// takes and gives back the library's named semaphore, in the same run. Under
// wine every semaphore call is a round trip to wineserver, so the lock alone
// costs about as much as the exchange; the bare loop without the lock is
// printed too, to show the lock's share.
//
// The COM port comes from the native simulator's server (`dcaxis-sim --serve`),
// whose loopback port is in DCAXIS_SIM_PORT. Exits non-zero when the target
// is missed.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dcaxis.h"

namespace {

constexpr double target = 1.05;

// The controller's COM port, from the simulator's first line ("ok COMn").
// The connection stays open: closing it removes the controller.
std::string controller_port(SOCKET& connection) {
    WSADATA data;
    const char* port = std::getenv("DCAXIS_SIM_PORT");
    if (port == nullptr || ::WSAStartup(MAKEWORD(2, 2), &data) != 0) return {};
    connection = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(static_cast<u_short>(std::atoi(port)));
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    std::string line;
    char c;
    while (::recv(connection, &c, 1, 0) == 1 && c != '\n') line += c;
    return line.rfind("ok ", 0) == 0 ? line.substr(3) : std::string();
}

class bare_port {
public:
    explicit bare_port(const std::string& path)
        : port_(::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {
        DCB settings{};
        settings.DCBlength = sizeof settings;
        ::GetCommState(port_, &settings);
        settings.BaudRate = CBR_115200;
        settings.ByteSize = 8;
        settings.StopBits = TWOSTOPBITS;
        settings.fBinary = TRUE;
        ::SetCommState(port_, &settings);
        COMMTIMEOUTS timeouts{1000, 1000, 0, 1000, 0};
        ::SetCommTimeouts(port_, &timeouts);
    }
    ~bare_port() { ::CloseHandle(port_); }
    bool ok() const { return port_ != INVALID_HANDLE_VALUE; }

    bool exchange(const char* request, DWORD request_length, DWORD reply_length) {
        unsigned char reply[64];
        DWORD done = 0;
        ::PurgeComm(port_, PURGE_TXCLEAR | PURGE_RXCLEAR);
        if (!::WriteFile(port_, request, request_length, &done, nullptr) || done != request_length) return false;
        return ::ReadFile(port_, reply, reply_length, &done, nullptr) && done == reply_length;
    }

private:
    HANDLE port_;
};

double seconds_now() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

template <typename Exchange>
double per_exchange_us(int count, Exchange exchange) {
    const double start = seconds_now();
    for (int i = 0; i < count; ++i)
        if (!exchange()) return NAN;
    return (seconds_now() - start) / count * 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const int rounds = quick ? 5 : 15, per_round = quick ? 100 : 300;
    SOCKET connection = INVALID_SOCKET;
    const std::string port = controller_port(connection);
    if (port.empty()) {
        std::fprintf(stderr, "wine bench: no simulator (DCAXIS_SIM_PORT)\n");
        return 2;
    }
    const std::string path = "\\\\.\\" + port;
    const HANDLE lock = ::CreateSemaphoreA(nullptr, 1, 1, "whwxwE56R81F17BRR7079XAEHY5U");
    // The holder's mark the library takes beside the semaphore, so that a
    // holder that dies is noticed: both are taken in one wait, and given back
    // one by one.
    const HANDLE mark = ::CreateMutexA(nullptr, FALSE, "whwxwE56R81F17BRR7079XAEHY5U.holder");

    // Each round measures the three one after the other, so that a slow
    // moment of the machine falls on all of them.
    std::vector<double> bare, bare_locked, bare_marked, library;
    for (int round = 0; round < rounds; ++round) {
        {
            bare_port raw(path);
            if (!raw.ok()) return 2;
            bare.push_back(per_exchange_us(per_round, [&] { return raw.exchange("gets", 4, 24); }));
            bare_locked.push_back(per_exchange_us(per_round, [&] {
                ::WaitForSingleObject(lock, INFINITE);
                const bool ok = raw.exchange("gets", 4, 24);
                ::ReleaseSemaphore(lock, 1, nullptr);
                return ok;
            }));
            bare_marked.push_back(per_exchange_us(per_round, [&] {
                const HANDLE both[2] = {mark, lock};
                ::WaitForMultipleObjects(2, both, TRUE, INFINITE);
                const bool ok = raw.exchange("gets", 4, 24);
                ::ReleaseSemaphore(lock, 1, nullptr);
                ::ReleaseMutex(mark);
                return ok;
            }));
        }
        const int32_t device = open_raw_device(path.c_str());
        if (device == DCAXIS_NO_DEVICE) return 2;
        library.push_back(per_exchange_us(per_round, [&] {
            status_t status;
            return get_status(device, &status) == DCAXIS_OK;
        }));
        close_device(device);
    }
    const double ratio = median(library) / median(bare_locked);
    std::printf("windows build under wine, status exchange on %s:\n", port.c_str());
    std::printf("  bare loop                    %8.1f us\n", median(bare));
    std::printf("  bare loop with the semaphore %8.1f us  (the lock's share: %.0f%%)\n", median(bare_locked),
                100.0 * (median(bare_locked) - median(bare)) / median(bare_locked));
    std::printf("  bare loop, semaphore and mark %7.1f us\n", median(bare_marked));
    std::printf("  library get_status           %8.1f us\n", median(library));
    std::printf("%-46s %9.3fx %8s  %-6s %s\n", "wine: exchange / bare loop with the lock", ratio, "<=1.05",
                std::isfinite(ratio) && ratio <= target ? "met" : "MISSED", "same COM port, same semaphore");
    // For the record: the library against the same calls of its own lock, the
    // holder's mark included; what is left is the library's own cost.
    std::printf("%-46s %9.3fx %8s  %-6s %s\n", "wine: exchange / bare loop with lock and mark",
                median(library) / median(bare_marked), "-", "", "the same semaphore and mutex");
    ::CloseHandle(mark);
    ::CloseHandle(lock);
    ::closesocket(connection);
    return std::isfinite(ratio) && ratio <= target ? 0 : 1;
}
