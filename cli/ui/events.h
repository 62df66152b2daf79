// Server-sent events shared by every open tab: each controller's poll loop
// publishes, each tab's stream reads from a short history, so a slow tab
// loses old samples instead of holding up a loop. Every event's data names
// its controller ("device").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace dcaxis::ui {

class event_hub {
public:
    // `name` is the SSE event name, `data` one line of JSON.
    void publish(const std::string& name, const std::string& data);
    // A controller's "state" event, also kept apart so that a new tab learns
    // it at once. The first state of a device adds it to the panel's list of
    // controllers, which goes out as a "controllers" event on every change.
    // `source` is the publisher: the one whose device it is now.
    void publish_state(const std::string& device, const std::string& data, const void* source);
    // The device leaves the list and its state is forgotten, unless another
    // source has published it since (the device was added again while the
    // one removed was still closing).
    void forget(const std::string& device, const void* source);
    // What a new tab starts with, in SSE form: the "controllers" event and
    // the state of each; `cursor` is set to follow on from it.
    std::string snapshot(uint64_t& cursor) const;

    // Waits up to `wait_ms` for events after `cursor`; returns them in SSE
    // form (empty on time-out or close) and moves the cursor on.
    std::string next(uint64_t& cursor, int wait_ms);
    uint64_t newest() const;
    void close();
    bool closed() const;

private:
    void append(const std::string& name, const std::string& data);  // mutex_ held
    std::string controllers_event() const;                            // mutex_ held

    static constexpr std::size_t history = 512;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> events_;  // already in SSE form
    uint64_t next_sequence_ = 0;      // sequence number of the event after events_.back()
    struct device_state {
        std::string device;
        std::string state;  // the last
        const void* source;
    };
    std::vector<device_state> states_;  // in the order added
    bool closed_ = false;
};

}  // namespace dcaxis::ui
