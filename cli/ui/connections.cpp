#include "cli/ui/connections.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>

#include "cli/core/printable.h"
#include "cli/ui/sockets.h"

namespace dcaxis::ui {
namespace {

using clock = std::chrono::steady_clock;

// How long one wait lasts before the limits and the panel's end are looked
// at again.
constexpr int step_ms = 100;
// A browser's request header is a few hundred bytes; cpp-httplib takes lines
// of up to 8 KiB.
constexpr std::size_t max_head_bytes = 64 * 1024;

thread_local bool close_requested = false;

// The next wait: a step, or what is left before `deadline` (0 once it passed).
int next_wait(clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left <= 0 ? 0 : left < step_ms ? static_cast<int>(left) : step_ms;
}

}  // namespace

struct panel_server::connection {
    socket_t socket;
    std::thread thread;
    bool waiting = true;              // for its next request's header; under mutex_
    clock::time_point waiting_since;  // under mutex_
    std::atomic<bool> evicted{false};
    std::atomic<bool> finished{false};
};

// Runs each task where it is handed over: the task is the server's
// process_and_close_socket, which only starts the connection's own thread.
class panel_server::same_thread_queue final : public httplib::TaskQueue {
public:
    explicit same_thread_queue(panel_server& server) : server_(server) {}
    void enqueue(std::function<void()> task) override { task(); }
    // At the loop's end, before cpp-httplib's own.
    void shutdown() override {
        {
            std::lock_guard lock(server_.stop_mutex_);
            server_.listening_ = false;
        }
        server_.close_all();
    }

private:
    panel_server& server_;
};

// One request's view of its connection: the bytes received with its header
// first, then the socket; reading ends at the request's deadline, writing
// after write_limit without progress, and both once the panel stops and the
// client makes them wait.
class panel_server::connection_stream final : public httplib::Stream {
public:
    connection_stream(const panel_server& server, const connection& client, std::string& buffer,
                      clock::time_point deadline)
        : server_(server), socket_(client.socket), buffer_(buffer), deadline_(deadline) {}
    // What the request did not read stays for the next one.
    ~connection_stream() override { buffer_.erase(0, consumed_); }

    bool is_readable() const override {
        if (consumed_ < buffer_.size()) return true;
        for (;;) {
            const int wait = next_wait(deadline_);
            if (wait == 0 || server_.stopping_) return false;
            if (sockets::wait_readable(socket_, wait)) return true;
        }
    }
    bool is_writable() const override {
        const auto until = clock::now() + write_limit;
        for (;;) {
            const int wait = next_wait(until);
            if (sockets::wait_writable(socket_, server_.stopping_ ? 0 : wait)) return true;
            if (wait == 0 || server_.stopping_) return false;
        }
    }
    ssize_t read(char* data, size_t size) override {
        if (consumed_ < buffer_.size()) {
            const std::size_t count = std::min(size, buffer_.size() - consumed_);
            std::memcpy(data, buffer_.data() + consumed_, count);
            consumed_ += count;
            return static_cast<ssize_t>(count);
        }
        for (;;) {
            bool would_block = false;
            const long got = sockets::receive(socket_, data, size, would_block);
            if (got >= 0) return got;
            const int wait = next_wait(deadline_);
            if (!would_block || wait == 0 || server_.stopping_) {
                failed_ = true;
                return -1;
            }
            sockets::wait_readable(socket_, wait);
        }
    }
    // All of it or nothing: cpp-httplib takes a short count for a failure.
    ssize_t write(const char* data, size_t size) override {
        std::size_t done = 0;
        auto until = clock::now() + write_limit;
        while (done < size) {
            bool would_block = false;
            const long sent = sockets::send(socket_, data + done, size - done, would_block);
            if (sent > 0) {
                done += static_cast<std::size_t>(sent);
                until = clock::now() + write_limit;
                continue;
            }
            const int wait = next_wait(until);
            if (!would_block || wait == 0 || server_.stopping_) {
                failed_ = true;
                return -1;
            }
            sockets::wait_writable(socket_, wait);
        }
        return static_cast<ssize_t>(size);
    }
    // A read or write gave up: the connection is no longer in step.
    bool failed() const { return failed_; }
    // The panel does not look at addresses: the Host header and the token decide.
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip.clear();
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip.clear();
        port = 0;
    }
    socket_t socket() const override { return socket_; }

private:
    const panel_server& server_;
    socket_t socket_;
    std::string& buffer_;
    std::size_t consumed_ = 0;
    clock::time_point deadline_;
    bool failed_ = false;
};

panel_server::panel_server() {
    // Listening asks for its queue first, once the socket listens and
    // cpp-httplib's stop() would end the loop.
    new_task_queue = [this] {
        sockets::set_backlog(svr_sock_, static_cast<int>(max_connections));
        bool stopped = false;
        {
            std::lock_guard lock(stop_mutex_);
            listening_ = true;
            if (stop_requested_) {
                httplib::Server::stop();
                stopped = true;
            }
        }
        if (!stopped && when_listening_) when_listening_();
        return new same_thread_queue(*this);
    };
    set_keep_alive_max_count(100);
    // What the answers tell clients of an idle connection's life.
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(head_limit).count());
    // Whatever a handler throws, the client learns only that it failed.
    set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
        std::string what = "unknown";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = cli::printable(e.what());
        } catch (...) {
        }
        std::fprintf(stderr, "dcaxis ui: internal error answering %s %s: %s\n", cli::printable(req.method).c_str(),
                     cli::printable(req.path).c_str(), what.c_str());
        res.status = 500;
        res.set_content(R"({"ok":false,"words":"internal error in the panel"})", "application/json");
    });
}

panel_server::~panel_server() { close_all(); }

void panel_server::request_stop() {
    std::lock_guard lock(stop_mutex_);
    if (stop_requested_) return;
    stop_requested_ = true;
    if (listening_) httplib::Server::stop();
}

std::shared_ptr<void> panel_server::take_event_stream() {
    if (event_streams_.fetch_add(1) >= max_event_streams) {
        event_streams_.fetch_sub(1);
        return nullptr;
    }
    return std::shared_ptr<void>(static_cast<void*>(this), [this](void*) { event_streams_.fetch_sub(1); });
}

void panel_server::close_after_response(httplib::Response& res) {
    res.set_header("Connection", "close");
    close_requested = true;
}

bool panel_server::process_and_close_socket(socket_t socket) {
    std::lock_guard lock(mutex_);
    for (auto at = connections_.begin(); at != connections_.end();) {
        if ((*at)->finished) {
            (*at)->thread.join();
            at = connections_.erase(at);
        } else {
            ++at;
        }
    }
    if (stopping_ || !sockets::set_nonblocking(socket)) {
        sockets::close(socket);
        return false;
    }
    if (connections_.size() >= max_connections) {
        connection* oldest = nullptr;
        for (const auto& c : connections_)
            if (c->waiting && !c->evicted && (!oldest || c->waiting_since < oldest->waiting_since)) oldest = c.get();
        if (!oldest) {  // every one is busy with a request
            sockets::close(socket);
            return false;
        }
        oldest->evicted = true;
    }
    connections_.push_back(std::make_unique<connection>());
    connection& client = *connections_.back();
    client.socket = socket;
    client.waiting_since = clock::now();
    try {
        client.thread = std::thread([this, &client] { serve(client); });
    } catch (const std::system_error&) {  // no thread to be had: this one is not served
        connections_.pop_back();
        sockets::close(socket);
        return false;
    }
    return true;
}

void panel_server::mark(connection& client, bool waiting) {
    std::lock_guard lock(mutex_);
    client.waiting = waiting;
    if (waiting) client.waiting_since = clock::now();
}

bool panel_server::read_head(connection& client, std::string& buffer, std::size_t& scanned,
                             clock::time_point deadline) {
    char chunk[4096];
    for (;;) {
        if (buffer.find("\r\n\r\n", scanned) != std::string::npos) return true;
        scanned = buffer.size() < 3 ? 0 : buffer.size() - 3;
        if (buffer.size() > max_head_bytes || stopping_ || client.evicted) return false;
        bool would_block = false;
        const long got = sockets::receive(client.socket, chunk, sizeof chunk, would_block);
        if (got > 0) {
            buffer.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        const int wait = next_wait(deadline);
        if (got == 0 || !would_block || wait == 0) return false;
        sockets::wait_readable(client.socket, wait);
    }
}

void panel_server::serve(connection& client) {
    try {
        std::string buffer;  // received and not yet read by a request
        for (std::size_t served = 0; !stopping_; ++served) {
            // Waiting since it was accepted for its first request, not since
            // this thread began: on a busy machine the threads of older
            // connections start late, and a newcomer would find a fresh
            // connection the longest waiting and close it before it could ask.
            if (served > 0) mark(client, true);
            const auto ready = clock::now();
            std::size_t scanned = 0;
            if (!read_head(client, buffer, scanned, ready + head_limit)) break;
            mark(client, false);
            close_requested = false;
            const bool last = served + 1 >= keep_alive_max_count_;
            bool closed = false;
            bool answered = false;
            bool failed = false;
            {
                connection_stream stream(*this, client, buffer, ready + request_limit);
                answered = process_request(stream, last, closed, nullptr);
                failed = stream.failed();
            }
            if (!answered || failed) break;
            if (closed || close_requested || last) {
                finish_answer(client);
                break;
            }
        }
    } catch (...) {
        // Nothing of a failed connection reaches the client but its end.
    }
    sockets::close(client.socket);
    client.finished = true;
}

void panel_server::finish_answer(connection& client) {
    // Closed with unread bytes from the client (a refused request's body),
    // the socket would send a reset, which can overtake the answer. So the
    // end goes out first and what still comes in is read away, for a moment.
    sockets::end_sending(client.socket);
    const auto until = clock::now() + std::chrono::seconds(1);
    char scratch[4096];
    std::size_t discarded = 0;
    while (!stopping_ && discarded < max_head_bytes * 16) {
        bool would_block = false;
        const long got = sockets::receive(client.socket, scratch, sizeof scratch, would_block);
        if (got > 0) {
            discarded += static_cast<std::size_t>(got);
            continue;
        }
        const int wait = next_wait(until);
        if (got == 0 || !would_block || wait == 0) break;
        sockets::wait_readable(client.socket, wait);
    }
}

void panel_server::close_all() {
    stopping_ = true;
    std::list<std::unique_ptr<connection>> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(connections_);
    }
    for (const auto& client : all) client->thread.join();
}

}  // namespace dcaxis::ui
