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
    std::atomic<bool> trusted{false};  // a request of it showed the token
    std::atomic<bool> refused{false};  // its last answer was a refusal, and it closes
    std::atomic<bool> evicted{false};
    std::atomic<bool> finished{false};
};

namespace {
// The connection whose request the calling thread handles.
thread_local panel_server::connection* current_connection = nullptr;
}  // namespace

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
    if (current_connection) current_connection->refused = true;
}

void panel_server::trust_connection() {
    if (current_connection) current_connection->trusted = true;
}

bool panel_server::shows_token_now(socket_t socket) const {
    char head[8192];
    const long peeked = sockets::peek(socket, head, sizeof head);
    return peeked > 0 && shows_token_ && shows_token_(std::string_view(head, static_cast<std::size_t>(peeked)));
}

panel_server::connection* panel_server::evictable(bool strangers_only) const {
    connection* refused = nullptr;
    connection* waiting_stranger = nullptr;
    connection* busy_stranger = nullptr;
    connection* waiting_user = nullptr;
    const auto older = [](const connection* a, const connection* b) { return !b || a->waiting_since < b->waiting_since; };
    for (const auto& c : connections_) {
        if (c->evicted || c->finished) continue;
        if (c->refused) {
            refused = c.get();
            break;
        }
        if (c->trusted) {  // the user's: only while it waits, never a request in hand
            if (c->waiting && older(c.get(), waiting_user)) waiting_user = c.get();
            continue;
        }
        connection*& slot = c->waiting ? waiting_stranger : busy_stranger;
        if (older(c.get(), slot)) slot = c.get();
    }
    if (refused) return refused;
    // The user's own new connection is a stranger until its thread has read
    // its first request: one whose request, waiting to be read, shows the
    // token is the user's.
    while (waiting_stranger && shows_token_now(waiting_stranger->socket)) {
        waiting_stranger->trusted = true;
        waiting_stranger = nullptr;
        for (const auto& c : connections_) {
            if (c->evicted || c->finished || c->trusted || !c->waiting) continue;
            if (older(c.get(), waiting_stranger)) waiting_stranger = c.get();
        }
    }
    if (waiting_stranger) return waiting_stranger;
    if (busy_stranger) return busy_stranger;
    return strangers_only ? nullptr : waiting_user;
}

void panel_server::set_stranger_check(std::function<bool(std::string_view head)> shows_token, std::string refusal) {
    shows_token_ = std::move(shows_token);
    refusal_ = std::move(refusal);
}

void panel_server::refuse_at_once(socket_t socket) const {
    // What has come is read first: a socket closed with unread bytes sends
    // a reset, which can overtake the answer.
    char scratch[4096];
    bool would_block = false;
    for (std::size_t read = 0; read < max_head_bytes;) {
        const long got = sockets::receive(socket, scratch, sizeof scratch, would_block);
        if (got <= 0) break;
        read += static_cast<std::size_t>(got);
    }
    const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(refusal_.size()) + "\r\nConnection: close\r\n\r\n" + refusal_;
    sockets::send(socket, answer.data(), answer.size(), would_block);  // all of it fits in an empty socket
    sockets::end_sending(socket);
    sockets::close(socket);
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
    std::size_t open = 0;
    std::size_t strangers = 0;
    for (const auto& c : connections_) {
        if (c->evicted) continue;
        ++open;
        if (!c->trusted) ++strangers;
    }
    // A browser sends its request with the connection: most often it is
    // here already, and tells the user's connections from the others.
    char head[8192];
    const long peeked = sockets::peek(socket, head, sizeof head);
    const std::string_view seen = peeked > 0 ? std::string_view(head, static_cast<std::size_t>(peeked)) : std::string_view{};
    const bool user = shows_token_ && shows_token_(seen);
    if (!user && strangers >= max_strangers && seen.find("\r\n\r\n") != std::string_view::npos) {
        refuse_at_once(socket);
        return false;
    }
    // Those closed but not yet ended count too, so that their threads stay
    // bounded however fast newcomers arrive; the user's may go beyond.
    const bool room = user ? connections_.size() < 3 * max_connections : connections_.size() < 2 * max_connections;
    if (open >= max_connections || (!user && strangers >= max_strangers) || !room) {
        connection* victim = room ? evictable(!user) : nullptr;
        if (victim) {
            victim->evicted = true;
            sockets::cut(victim->socket);  // its thread's wait ends now
        } else if (!room || open >= max_connections) {  // every one is busy with a request
            sockets::close(socket);
            return false;
        }
    }
    connections_.push_back(std::make_unique<connection>());
    connection& client = *connections_.back();
    client.socket = socket;
    client.trusted = user;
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
    current_connection = &client;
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
            // Before it is busy, when newcomers no longer look at what waits to be read.
            if (!client.trusted && shows_token_ && shows_token_(buffer)) client.trusted = true;
            mark(client, false);
            close_requested = false;
            // The user's connections last: each new one is a stranger for a moment.
            const bool last = !client.trusted && served + 1 >= keep_alive_max_count_;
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
    // Under the lock: a newcomer cuts the socket of a connection not yet
    // finished, which must still be this one's.
    std::lock_guard lock(mutex_);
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
    while (!stopping_ && !client.evicted && discarded < max_head_bytes * 16) {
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
