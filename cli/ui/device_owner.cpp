#include "cli/ui/device_owner.h"

#include <chrono>

#include <dcaxis.h>

#include "cli/core/results.h"

namespace dcaxis::ui {
namespace {

using clock = std::chrono::steady_clock;
constexpr auto reopen_interval = std::chrono::milliseconds(500);

nlohmann::ordered_json status_json(const status_t& s) {
    return {{"state", s.state},     {"status1", s.status1}, {"status2", s.status2}, {"status3", s.status3},
            {"status4", s.status4}, {"status5", s.status5}, {"status6", s.status6}, {"status7", s.status7}};
}

nlohmann::ordered_json analog_json(const analog_data_t& a) {
    const int32_t* values = &a.value1;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (int i = 0; i < 20; ++i) out["value" + std::to_string(i + 1)] = values[i];
    return out;
}

}  // namespace

device_owner::device_owner(event_hub& hub, std::string path, int rate)
    : hub_(hub), path_(std::move(path)), rate_(rate), started_(clock::now()) {
    thread_ = std::thread([this] { loop(); });
}

device_owner::~device_owner() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (device_ >= 0) close_device(device_);
}

nlohmann::ordered_json device_owner::run(job work, job_kind kind) {
    std::future<nlohmann::ordered_json> answer;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return {{"ok", false}, {"error", "the panel is shutting down"}};
        jobs_.push_back({std::move(work), kind, {}});
        answer = jobs_.back().answer.get_future();
    }
    wake_.notify_all();
    return answer.get();
}

void device_owner::set_rate(int per_second) {
    rate_ = per_second < 1 ? 1 : per_second > 100 ? 100 : per_second;
    wake_.notify_all();
    publish_state();
}

void device_owner::select(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        path_ = path;
        path_changed_ = true;
    }
    wake_.notify_all();
}

bool device_owner::in_boot_loader() const {
    std::lock_guard lock(mutex_);
    return condition_ == "boot-loader";
}

std::string device_owner::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

void device_owner::publish_state() {
    nlohmann::ordered_json state;
    {
        std::lock_guard lock(mutex_);
        state = {{"device", path_}, {"condition", condition_}, {"message", message_}, {"rate", rate_.load()}};
    }
    hub_.publish_state(state.dump());
}

void device_owner::set_condition(const std::string& condition, const std::string& message) {
    {
        std::lock_guard lock(mutex_);
        if (condition == condition_ && message == message_) return;
        condition_ = condition;
        message_ = message;
    }
    publish_state();
}

void device_owner::lose(const std::string& why) {
    if (device_ >= 0) close_device(device_);
    device_ = -1;
    boot_loader_ = false;
    set_condition("lost", why);
}

void device_owner::try_open() {
    const std::string path = this->path();
    if (path.empty()) {
        set_condition("closed", "no device chosen");
        return;
    }
    // The probe's short time-outs tell a controller that speaks its normal
    // protocol from one that does not; only the first gets the handshake,
    // which would wait out the port's long time-outs on the other.
    if (probe_device(path.c_str()) != DCAXIS_OK) {
        if (open_boot_loader(path)) return;
        if (condition_ == "connected" || condition_ == "closed")
            set_condition("lost", "cannot open " + path + ", or no controller answers there; retrying");
        return;
    }
    // A port that is not there fails at once; the handshake waits only on a
    // port that exists.
    int32_t device = open_device(path.c_str());
    if (device == DCAXIS_NO_DEVICE) {
        if (condition_ == "connected" || condition_ == "closed")
            set_condition("lost", "cannot open " + path + "; retrying");
        return;
    }
    device_ = device;
    misses_ = 0;
    set_condition("connected", "");
}

// A controller in its boot loader answers the presence query, which the
// boot loader and the firmware both take, and nothing of the normal protocol.
bool device_owner::open_boot_loader(const std::string& path) {
    const int32_t raw = open_raw_device(path.c_str());
    if (raw == DCAXIS_NO_DEVICE) return false;
    uint8_t present = 0;
    if (has_firmware(raw, &present) != DCAXIS_OK) {
        close_device(raw);
        return false;
    }
    device_ = raw;
    boot_loader_ = true;
    misses_ = 0;
    set_condition("boot-loader", "the controller at " + path +
                                     " is in its boot loader (it answers only the boot loader; firmware present: " +
                                     (present ? "yes" : "no") +
                                     "): a firmware update, without the settings backup, brings it back");
    return true;
}

void device_owner::poll() {
    if (boot_loader_) {
        // Nothing to poll; only the port's going away is watched for.
        if (!cli::port_present(path())) lose("device lost: " + path() + " went away; reconnecting when it returns");
        return;
    }
    status_t status{};
    analog_data_t analog{};
    int32_t result = get_status(device_, &status);
    if (result == DCAXIS_OK) result = get_analog_data(device_, &analog);
    result = cli::classify_result(result, path());
    if (result == DCAXIS_DEVICE_LOST) {
        lose("device lost: " + path() + " went away; reconnecting when it returns");
        return;
    }
    if (result == DCAXIS_FAILED) {
        // A controller that stays silent may have been unplugged and plugged
        // back in: after a few misses the port is opened afresh.
        if (++misses_ >= 3) {
            lose("no answer or a wrong echo from the controller at " + path() + ", three times; reopening the port");
        } else {
            set_condition("no-answer", "no answer or a wrong echo from the controller at " + path());
        }
        return;
    }
    if (result == DCAXIS_BAD_DATA) {
        set_condition("bad-checksum", "checksum failure in a reply from the controller at " + path());
        return;
    }
    misses_ = 0;
    set_condition("connected", "");
    double t = std::chrono::duration<double>(clock::now() - started_).count();
    nlohmann::ordered_json sample = {{"t", t}, {"status", status_json(status)}, {"analog", analog_json(analog)}};
    hub_.publish("sample", sample.dump());
}

void device_owner::loop() {
    auto next_poll = clock::now();
    auto next_open = clock::now();
    publish_state();
    for (;;) {
        std::deque<pending> work;
        bool reopen = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait_until(lock, device_ >= 0 ? next_poll : next_open,
                             [&] { return stopping_ || !jobs_.empty() || path_changed_; });
            if (stopping_) {
                for (pending& p : jobs_) p.answer.set_value({{"ok", false}, {"error", "the panel is shutting down"}});
                jobs_.clear();
                return;
            }
            work.swap(jobs_);
            reopen = path_changed_;
            path_changed_ = false;
        }
        if (reopen) {
            if (device_ >= 0) close_device(device_);
            device_ = -1;
            set_condition("closed", "opening " + path());
            next_open = clock::now();
        }
        for (pending& p : work) {
            nlohmann::ordered_json answer;
            if (boot_loader_ && p.kind == job_kind::command) {
                answer = {{"ok", false},
                          {"words", "the controller is in its boot loader: only a firmware update (without the "
                                    "settings backup) brings it back"}};
                p.answer.set_value(std::move(answer));
                continue;
            }
            try {
                answer = p.work(device_);
            } catch (...) {
                // Rethrown in the request's thread, where the server's one
                // handler answers without the exception's text.
                p.answer.set_exception(std::current_exception());
                continue;
            }
            int32_t result = answer.value("result", 0);
            if (result == DCAXIS_DEVICE_LOST) lose("device lost during a command; reconnecting when it returns");
            // An update that ran ("took" is its time) may have left the
            // controller in either mode; one refused before it began did not.
            if (p.kind == job_kind::update && answer.contains("took") && device_ >= 0) {
                close_device(device_);
                device_ = -1;
                boot_loader_ = false;
                set_condition("closed", "opening " + path() + " again after the update");
                next_open = clock::now();
            }
            p.answer.set_value(std::move(answer));
        }
        const auto now = clock::now();
        if (device_ < 0) {
            if (now >= next_open) {
                try_open();
                next_open = clock::now() + reopen_interval;
                next_poll = clock::now();
            }
            continue;
        }
        if (now >= next_poll) {
            poll();
            next_poll += std::chrono::microseconds(1000000 / rate_.load());
            if (next_poll < clock::now()) next_poll = clock::now();  // no burst after a stall
        }
    }
}

}  // namespace dcaxis::ui
