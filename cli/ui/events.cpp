/*
 * Turns each published event into ready-made SSE text and queues it in a bounded history, from
 * which each reader draws at its own pace by sequence number. Writers change the queue and the
 * list of last states under one mutex and wake the readers after releasing it. A reader first
 * takes a snapshot, which sets its cursor, then calls next again and again with that same cursor.
 */
#include "cli/ui/events.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

namespace dcaxis::ui {

namespace {
std::string sse(const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
}
}  // namespace

// Sequence numbers are not stored with the events: the oldest one kept has number next_sequence_ -
// events_.size(), so push, drop and count must stay together under the lock. After 600 events the
// queue holds 88 to 599.
void event_hub::append(const std::string& name, const std::string& data) {
    events_.push_back(sse(name, data));
    if (events_.size() > history) events_.pop_front();
    ++next_sequence_;
}

std::string event_hub::controllers_event() const {
    nlohmann::json devices = nlohmann::json::array();
    for (const device_state& s : states_) devices.push_back(s.device);
    return nlohmann::json{{"devices", devices}}.dump();
}

void event_hub::publish(const std::string& name, const std::string& data) {
    {
        std::lock_guard lock(mutex_);
        append(name, data);
    }
    changed_.notify_all();
}

void event_hub::publish_state(const std::string& device, const std::string& data, const void* source) {
    {
        std::lock_guard lock(mutex_);
        auto known = std::find_if(states_.begin(), states_.end(), [&](const device_state& s) { return s.device == device; });
        if (known == states_.end()) {
            states_.push_back({device, data, source});
            // The new list goes out ahead of the state, so a tab knows the controller before its
            // first state arrives.
            append("controllers", controllers_event());
        } else {
            known->state = data;
            // The latest publisher takes the device over, so a forget from an earlier one no
            // longer matches and changes nothing.
            known->source = source;
        }
        append("state", data);
    }
    changed_.notify_all();
}

void event_hub::forget(const std::string& device, const void* source) {
    {
        std::lock_guard lock(mutex_);
        auto known = std::find_if(states_.begin(), states_.end(), [&](const device_state& s) { return s.device == device; });
        if (known == states_.end() || known->source != source) return;
        states_.erase(known);
        append("controllers", controllers_event());
    }
    changed_.notify_all();
}

std::string event_hub::snapshot(uint64_t& cursor) const {
    std::lock_guard lock(mutex_);
    // Read under the same lock as the states, so no event can fall between this snapshot and the
    // first call of next.
    cursor = next_sequence_;
    std::string out = sse("controllers", controllers_event());
    for (const device_state& s : states_) out += sse("state", s.state);
    return out;
}

uint64_t event_hub::newest() const {
    std::lock_guard lock(mutex_);
    return next_sequence_;
}

std::string event_hub::next(uint64_t& cursor, int wait_ms) {
    std::unique_lock lock(mutex_);
    // Once closed, the wait ends at once, but events still after the cursor are handed out.
    changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return closed_ || next_sequence_ > cursor; });
    std::string out;
    const uint64_t first = next_sequence_ - events_.size();
    if (cursor < first) cursor = first;  // this reader fell behind: skip what is gone
    for (uint64_t i = cursor; i < next_sequence_; ++i) out += events_[i - first];
    cursor = next_sequence_;
    return out;
}

void event_hub::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool event_hub::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace dcaxis::ui
