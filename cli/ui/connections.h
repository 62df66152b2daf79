// The panel's HTTP server and how it holds its connections.
//
// cpp-httplib on its own gives each connection a worker of a fixed pool for
// as long as the connection lasts, reads a request with a time-out per read
// rather than for the whole request, and stops only once every worker has
// finished: a few clients that send a header line now and then, or a few open
// event streams, took every worker and locked the user out, and one such
// client held up Ctrl-C. Here each connection has a thread of its own, and:
//   - a request's header must arrive whole within `head_limit` of the
//     connection's becoming ready for it (accepted, or the last answer sent),
//     and its body by `request_limit`; otherwise the connection is closed;
//   - at most `max_connections` are open, and at most `max_strangers` of
//     them have not shown the token: beyond either a newcomer closes another
//     connection, so idle and slow clients cannot keep a new one out. The
//     one closed is one that was refused, else the stranger that has waited
//     longest for its next request, else a stranger in the middle of one,
//     and only for the overall bound the user's connection that has waited
//     longest: a flood of connections without the token crowds out its own
//     kind, never the user's. A connection whose first request has come
//     whole by the time it is accepted is looked at there: one that shows
//     the token is the user's from the start, and while the strangers'
//     share is full one that does not is refused at once, with no thread
//     spent on it;
//   - at most `max_event_streams` event streams are open (take_event_stream),
//     so the streams leave room for commands;
//   - a client that stops reading an answer is dropped after `write_limit`
//     without progress;
//   - on stop every connection ends within a fraction of a second, whatever
//     its client does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <functional>
#include <thread>

#include <httplib.h>

namespace dcaxis::ui {

class panel_server : public httplib::Server {
public:
    static constexpr std::size_t max_connections = 128;
    static constexpr std::size_t max_strangers = 64;
    static constexpr std::size_t max_event_streams = 16;
    static constexpr std::chrono::milliseconds head_limit{5000};
    static constexpr std::chrono::milliseconds request_limit{10000};
    static constexpr std::chrono::milliseconds write_limit{5000};

    panel_server();
    ~panel_server() override;

    // A place for one event stream, held as long as the returned pointer
    // lives; empty when `max_event_streams` are open.
    std::shared_ptr<void> take_event_stream();

    // Closes the connection of the request being handled once `res` is
    // sent, and says so in it: for requests that are refused, so that their
    // client cannot queue more on the same connection.
    static void close_after_response(httplib::Response& res);

    // Marks the connection of the request being handled as the user's: its
    // request showed the token.
    static void trust_connection();

    // How a connection is looked at when accepted: `shows_token` tells from a
    // request's raw header whether it carries the token; `refusal` is the
    // JSON body of the answer to one refused there. Set before listening.
    void set_stranger_check(std::function<bool(std::string_view head)> shows_token, std::string refusal);

    // Ends listen_after_bind, from any thread, at any time and as often as
    // asked: at once while the loop runs; asked before it has begun, the loop
    // ends as it begins. (cpp-httplib's own stop() does nothing until then.)
    void request_stop();

    // Called on the listening thread as the loop begins, before it takes
    // the first connection, unless a stop was asked before. From then on a
    // stop is not lost: it ends the loop once the call returns. Set before
    // listen_after_bind.
    void when_listening(std::function<void()> call) { when_listening_ = std::move(call); }

    struct connection;

private:
    class connection_stream;
    class same_thread_queue;

    // Called by cpp-httplib's accepting thread for each new connection.
    bool process_and_close_socket(socket_t socket) override;
    void serve(connection& client);
    bool read_head(connection& client, std::string& buffer, std::size_t& scanned,
                   std::chrono::steady_clock::time_point deadline);
    void mark(connection& client, bool waiting);
    // The connection a newcomer closes, among strangers alone or among all,
    // or none when every candidate is busy with a request; mutex_ held.
    connection* evictable(bool strangers_only) const;
    // Whether what waits to be read on `socket` is a request with the token.
    bool shows_token_now(socket_t socket) const;
    void finish_answer(connection& client);
    // Ends every connection and waits for their threads; at the end of listen.
    void close_all();

    // An answer to a connection refused as it is accepted; closes it.
    void refuse_at_once(socket_t socket) const;

    std::function<bool(std::string_view)> shows_token_;
    std::string refusal_;

    // Whether stop() would end the loop now, and whether a stop was asked.
    // Both under stop_mutex_, so that exactly one stop() reaches cpp-httplib,
    // after the loop has begun and before it has ended.
    std::mutex stop_mutex_;
    bool listening_ = false;
    bool stop_requested_ = false;
    std::function<void()> when_listening_;

    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> event_streams_{0};
    std::mutex mutex_;
    std::list<std::unique_ptr<connection>> connections_;
};

}  // namespace dcaxis::ui
