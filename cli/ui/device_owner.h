// The one holder of a controller's port while the panel runs. A single
// thread opens the port, polls status and analog telemetry at the chosen rate
// and runs every command that a tab sends, one after the other, so tabs never
// interleave exchanges and a command never races a poll. Each controller of
// the panel has its own owner (owner_set), so a slow or lost one never holds
// up another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dcaxis_core.h>
#include <nlohmann/json.hpp>

#include "cli/core/axis_profile.h"
#include "cli/core/records.h"
#include "cli/ui/events.h"

namespace dcaxis::ui {

// What a job may do with a controller in its boot loader, which answers
// nothing of the normal protocol (each exchange would wait out the port's
// time-outs): a command is refused there; an update runs in any state, and
// the port is opened afresh after it, to find the controller in whichever
// mode the update left it.
enum class job_kind { command, update };

// The reading records each poll reads and each sample carries, by the names
// of the core's tables.
inline constexpr std::string_view polled_records[] = {"status", "analog"};
// A reading record of the core's tables by name.
const cli::record_group& reading_record(std::string_view name);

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
    // time until the controller had answered both. While no port is open
    // the stop queues behind the open, as any command; during a firmware
    // update it is refused (the boot loader drives no motor, and the stop
    // would cut the update short).
    nlohmann::ordered_json stop();

    void set_rate(int per_second);  // 1-100
    int rate() const { return rate_; }
    const std::string& path() const { return path_; }
    // Sends the connection's state to every tab.
    void publish_state();
    // The profile of the controller open now, which a job chose: each sample
    // then carries the position in its unit ("axis"). Forgotten when the port
    // is lost, as another controller may come back on it.
    void adopt_profile(std::optional<cli::axis_profile> profile);
    // For a controller removed from the panel: it publishes nothing more,
    // the job in hand ends as it would and the loop after it; what is queued
    // is refused. The port closes with the owner.
    void retire();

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
    void check_boot_loader();
    // The answer to a job the owner will not run: the panel or the owner is closing.
    nlohmann::ordered_json closing_answer() const;
    void set_condition(const std::string& condition, const std::string& message);

    event_hub& hub_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<pending> jobs_;
    const std::string path_;
    bool stopping_ = false;
    std::atomic<bool> retired_{false};
    // A firmware update runs on the owner's thread: a stop, which would cut
    // its exchange short, is refused meanwhile.
    std::atomic<bool> updating_{false};
    std::atomic<int> rate_;

    // Written only by the loop's thread, under mutex_ for the readers.
    std::string condition_ = "closed";  // connected, boot-loader, updating, no-answer, bad-checksum, lost, closed
    std::string message_;
    // Owned by the loop's thread.
    dcaxis_controller* device_ = nullptr;
    // Held by the loop's thread while it opens or closes device_, and by
    // stop() while it uses it from another thread.
    std::mutex handle_mutex_;
    // device_ is opened raw on a controller in its boot loader; written by
    // the loop's thread.
    std::atomic<bool> boot_loader_{false};
    // A controller lost whose serial number device_ had read: kept to be
    // found again by it (dcaxis_reopen) on whatever port it comes back on.
    dcaxis_controller* lost_ = nullptr;
    bool serial_known_ = false;  // device_ has read its serial number
    int misses_ = 0;  // polls without an answer in a row
    std::chrono::steady_clock::time_point next_presence_check_;  // in the boot loader
    std::chrono::steady_clock::time_point started_;
    std::optional<cli::axis_profile> profile_;  // owned by the loop's thread
    std::thread thread_;
};

// The controllers the panel holds, each by its path with its own owner, all
// polled at the panel's one rate.
class owner_set {
public:
    owner_set(event_hub& hub, int rate);
    ~owner_set();
    owner_set(const owner_set&) = delete;
    owner_set& operator=(const owner_set&) = delete;

    // Each controller has a thread and a port: a bound on them all.
    static constexpr std::size_t max_controllers = 32;

    // The owner of `path`, started now unless the panel holds it already;
    // null when the panel holds max_controllers others.
    std::shared_ptr<device_owner> add(const std::string& path);
    // Closes `path`; false when the panel does not hold it. A request that
    // holds the owner still gets its answer.
    bool remove(const std::string& path);
    std::shared_ptr<device_owner> find(const std::string& path) const;
    // In the order they were added.
    std::vector<std::shared_ptr<device_owner>> all() const;

    void set_rate(int per_second);  // 1-100, for every controller
    int rate() const { return rate_; }

    // Stops every controller at once, each through its own owner's stop():
    // one answer per controller with its "device".
    nlohmann::ordered_json stop_all();

private:
    event_hub& hub_;
    std::atomic<int> rate_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<device_owner>> owners_;
};

}  // namespace dcaxis::ui
