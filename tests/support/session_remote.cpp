// The Windows backend: each virtual controller runs in the native simulator
// (`dcaxis-sim --serve`), which maps it to a COM port of the wine prefix. One
// loopback connection per controller carries the control language, one line
// per request and per answer; closing it removes the controller and its port.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/session.h"

namespace dcaxis::test {
namespace {

class winsock {
public:
    winsock() { ready_ = ::WSAStartup(MAKEWORD(2, 2), &data_) == 0; }
    ~winsock() {
        if (ready_) ::WSACleanup();
    }
    bool ready() const { return ready_; }

private:
    WSADATA data_{};
    bool ready_ = false;
};

class remote_backend final : public controller_backend {
public:
    remote_backend() {
        static winsock sockets;
        const char* port = std::getenv("DCAXIS_SIM_PORT");
        if (!sockets.ready() || port == nullptr) {
            ADD_FAILURE() << "no simulator: run the tests through scripts/test-windows.sh, which sets DCAXIS_SIM_PORT";
            return;
        }
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = ::htons(static_cast<u_short>(std::atoi(port)));
        address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        if (socket_ == INVALID_SOCKET ||
            ::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "cannot reach the simulator on port " << port;
            return;
        }
        // The simulator's first line names the COM port it has mapped.
        const std::string greeting = read_line();
        if (greeting.rfind("ok ", 0) != 0) {
            ADD_FAILURE() << "the simulator gave no port: " << greeting;
            return;
        }
        path_ = greeting.substr(3);
    }

    ~remote_backend() override {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    }

    std::string device_path() override { return path_; }

    std::string control(const std::string& line) override {
        if (socket_ == INVALID_SOCKET) return "error no simulator";
        const std::string request = line + "\n";
        for (std::size_t sent = 0; sent < request.size();) {
            const int n = ::send(socket_, request.data() + sent, static_cast<int>(request.size() - sent), 0);
            if (n <= 0) return "error the simulator went away";
            sent += static_cast<std::size_t>(n);
        }
        return read_line();
    }

private:
    std::string read_line() {
        for (;;) {
            const auto end = buffered_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            char chunk[512];
            const int n = ::recv(socket_, chunk, sizeof chunk, 0);
            if (n <= 0) return "error the simulator went away";
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    SOCKET socket_ = INVALID_SOCKET;
    std::string path_;
    std::string buffered_;
};

}  // namespace

std::unique_ptr<controller_backend> start_controller() { return std::make_unique<remote_backend>(); }

bool running_under_wine() { return true; }

}  // namespace dcaxis::test
