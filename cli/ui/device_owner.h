// The one holder of the controller's port while the panel runs. A single
// thread opens the port, polls status and analog telemetry at the chosen rate
// and runs every command that a tab sends, one after the other, so tabs never
// interleave exchanges and a command never races a poll.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <dcaxis_core.h>
#include <nlohmann/json.hpp>

#include "cli/ui/events.h"

namespace dcaxis::ui {

// What a job may do with a controller in its boot loader, which answers
// nothing of the normal protocol (each exchange would wait out the port's
// time-outs): a command is refused there; a listing runs in any state; an
// update runs in any state, and the port is opened afresh after it, to find
// the controller in whichever mode the update left it.
enum class job_kind { command, listing, update };

class device_owner {
public:
    using job = std::function<nlohmann::ordered_json(dcaxis_controller* device)>;

    device_owner(event_hub& hub, std::string path, int rate);
    ~device_owner();
    device_owner(const device_owner&) = delete;
    device_owner& operator=(const device_owner&) = delete;

    // Runs `work` on the owner's thread with the open controller (null when
    // none is open) and returns its answer.
    nlohmann::ordered_json run(job work, job_kind kind = job_kind::command);
    // Whether the port is open on a controller in its boot loader (on the
    // owner's thread: as of the job that asks).
    bool in_boot_loader() const;

    // Sends "stop" at once, from the calling thread, ahead of every queued
    // command and of the poll in flight (which the core cuts short), then
    // reads the status behind it. Returns the answer with "took_ms": the
    // time until the controller had answered both. Nullopt while no port is
    // open: the stop then queues behind the open (run() as any command).
    std::optional<nlohmann::ordered_json> stop_now();

    void set_rate(int per_second);  // 1-100
    int rate() const { return rate_; }
    // Closes the current port (if any) and opens `path` from now on.
    void select(const std::string& path);
    std::string path() const;
    // Sends the connection's state to every tab.
    void publish_state();

private:
    struct pending {
        job work;
        job_kind kind;
        std::promise<nlohmann::ordered_json> answer;
    };
    void loop();
    void try_open();
    bool open_boot_loader(const std::string& path);
    void poll();
    void lose(const std::string& why);
    void set_condition(const std::string& condition, const std::string& message);

    event_hub& hub_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<pending> jobs_;
    std::string path_;
    bool path_changed_ = false;
    bool stopping_ = false;
    std::atomic<int> rate_;

    // Written only by the loop's thread, under mutex_ for the readers.
    std::string condition_ = "closed";  // connected, boot-loader, no-answer, bad-checksum, lost, closed
    std::string message_;
    // Owned by the loop's thread.
    dcaxis_controller* device_ = nullptr;
    // Held by the loop's thread while it opens or closes device_, and by
    // stop_now while it uses it from another thread.
    std::mutex handle_mutex_;
    bool boot_loader_ = false;  // device_ is opened raw on a controller in its boot loader
    int misses_ = 0;  // polls without an answer in a row
    std::chrono::steady_clock::time_point started_;
    std::thread thread_;
};

}  // namespace dcaxis::ui
