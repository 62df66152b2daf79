#include "cli/ui/events.h"

#include <chrono>

namespace dcaxis::ui {

void event_hub::publish(const std::string& name, const std::string& data) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back("event: " + name + "\ndata: " + data + "\n\n");
        if (events_.size() > history) events_.pop_front();
        ++next_sequence_;
    }
    changed_.notify_all();
}

void event_hub::publish_state(const std::string& data) {
    {
        std::lock_guard lock(mutex_);
        state_ = data;
    }
    publish("state", data);
}

std::string event_hub::last_state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

uint64_t event_hub::newest() const {
    std::lock_guard lock(mutex_);
    return next_sequence_;
}

std::string event_hub::next(uint64_t& cursor, int wait_ms) {
    std::unique_lock lock(mutex_);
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
