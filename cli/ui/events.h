// Server-sent events shared by every open tab: one poll loop publishes, each
// tab's stream reads from a short history, so a slow tab loses old samples
// instead of holding up the loop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace dcaxis::ui {

class event_hub {
public:
    // `name` is the SSE event name, `data` one line of JSON.
    void publish(const std::string& name, const std::string& data);
    // The "state" event is also kept apart so that a new tab learns it at once.
    void publish_state(const std::string& data);
    std::string last_state() const;

    // Waits up to `wait_ms` for events after `cursor`; returns them in SSE
    // form (empty on time-out or close) and moves the cursor on.
    std::string next(uint64_t& cursor, int wait_ms);
    uint64_t newest() const;
    void close();
    bool closed() const;

private:
    static constexpr std::size_t history = 512;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> events_;  // already in SSE form
    uint64_t next_sequence_ = 0;      // sequence number of the event after events_.back()
    std::string state_;
    bool closed_ = false;
};

}  // namespace dcaxis::ui
