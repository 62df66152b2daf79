// What the benchmarks share: the medians their ratios compare, the virtual
// controllers in a process of their own, the bare loop of system calls that
// is the baseline of an exchange, and the loop that counts reads per second
// from many threads at once. POSIX only, like the benchmarks themselves.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace dcaxis::bench {

using steady = std::chrono::steady_clock;

inline double seconds_between(steady::time_point from, steady::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

inline double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

inline bool has_flag(int argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], flag) == 0) return true;
    return false;
}

// The dcaxis-sim to spawn: `--sim PATH`, else the one built beside.
inline std::string simulator_program(int argc, char** argv, const char* built) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--sim") == 0) return argv[i + 1];
    return built;
}

// `dcaxis-sim ARGS --count N` in a process of its own, its ports ready once
// constructed (none in paths() when it did not start).
class simulator_process {
public:
    simulator_process(const std::string& program, std::vector<std::string> args, int count) {
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        args.insert(args.begin(), program);
        args.insert(args.end(), {"--count", std::to_string(count)});
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = ::fdopen(to_child[1], "w");
        output_ = ::fdopen(from_child[0], "r");
        // "controller I PATH" for each once its port is ready.
        char line[512];
        for (int i = 0; pid_ > 0 && i < count && std::fgets(line, sizeof line, output_); ++i) {
            char path[256];
            if (std::sscanf(line, "controller %*d %255s", path) == 1) paths_.emplace_back(path);
        }
    }
    ~simulator_process() {
        if (input_) std::fclose(input_);  // the end of its input stops it
        if (output_) std::fclose(output_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    simulator_process(const simulator_process&) = delete;
    simulator_process& operator=(const simulator_process&) = delete;

    const std::vector<std::string>& paths() const { return paths_; }
    // The first port, or "" when the simulator did not start.
    std::string path() const { return paths_.empty() ? std::string() : paths_.front(); }

private:
    pid_t pid_ = -1;
    FILE* input_ = nullptr;
    FILE* output_ = nullptr;
    std::vector<std::string> paths_;
};

// The least a program can do for one exchange on a port: the calls the
// library makes (flush, write, wait, read), with nothing around them.
class bare_port {
public:
    explicit bare_port(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        termios raw{};
        ::tcgetattr(fd_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(fd_, TCSANOW, &raw);
    }
    ~bare_port() {
        if (fd_ >= 0) ::close(fd_);
    }
    bare_port(const bare_port&) = delete;
    bare_port& operator=(const bare_port&) = delete;

    bool ok() const { return fd_ >= 0; }

    bool exchange(const char* request, std::size_t request_length, uint8_t* reply, std::size_t reply_length) {
        ::tcflush(fd_, TCIOFLUSH);
        if (::write(fd_, request, request_length) != static_cast<ssize_t>(request_length)) return false;
        for (std::size_t got = 0; got < reply_length;) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 1000) <= 0) return false;
            const ssize_t n = ::read(fd_, reply + got, reply_length - got);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    // A status read: "gets" and its 24-byte reply (18 payload bytes, the CRC, the echo).
    bool read_status() {
        uint8_t reply[24];
        return exchange("gets", 4, reply, sizeof reply);
    }

private:
    int fd_;
};

// Calls per second in all, with `threads` threads each making `call(i)`
// (i its own index) for `seconds`; NaN when a call failed.
template <typename Call>
double calls_per_second(std::size_t threads, double seconds, Call call) {
    std::atomic<long> calls{0};
    std::atomic<bool> failed{false};
    const auto start = steady::now();
    const auto end = start + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < threads; ++i)
        workers.emplace_back([&, i] {
            while (steady::now() < end) {
                if (!call(i)) failed = true;
                calls.fetch_add(1, std::memory_order_relaxed);
            }
        });
    for (std::thread& worker : workers) worker.join();
    return failed ? NAN : calls / seconds_between(start, steady::now());
}

}  // namespace dcaxis::bench
