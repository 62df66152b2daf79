#include "cli/ui/device_owner.h"

#include <chrono>
#include <cmath>

#include <dcaxis_core.hpp>


#include "cli/core/records.h"
#include "cli/core/results.h"

namespace dcaxis::ui {
namespace {

using clock = std::chrono::steady_clock;
constexpr auto reopen_interval = std::chrono::milliseconds(500);

// A reading as {field: value}, under the names of the core's table.
nlohmann::ordered_json reading_json(const cli::record_group& group, const std::vector<int32_t>& values) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < group.fields.size(); ++i) out[std::string(group.fields[i].name)] = values[i];
    return out;
}

const cli::record_group& reading(std::string_view name) {
    for (const cli::record_group& group : cli::reading_records())
        if (group.name == name) return group;
    throw std::logic_error("no reading record " + std::string(name));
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
    dcaxis_close(device_);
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

std::optional<nlohmann::ordered_json> device_owner::stop_now() {
    if (in_boot_loader())
        return nlohmann::ordered_json{
            {"ok", false},
            {"words", "the controller is in its boot loader: only a firmware update (without the settings backup) "
                      "brings it back"}};
    std::lock_guard hold(handle_mutex_);
    if (!device_) return std::nullopt;
    const auto start = clock::now();
    dcaxis_stop_now(device_);
    // The stop goes ahead of every call waiting for the port: a reading
    // answered after it is the controller's word that the stop came.
    int32_t status[9] = {};
    const dcaxis_result confirmed = dcaxis_read_group(device_, DCAXIS_GROUP_STATUS, status, 9);
    const double took = std::chrono::duration<double, std::milli>(clock::now() - start).count();
    return nlohmann::ordered_json{{"ok", confirmed == DCAXIS_DONE},
                                  {"result", confirmed},
                                  {"words", cli::last_outcome_words(device_)},
                                  {"took_ms", std::round(took * 10) / 10}};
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
    {
        std::lock_guard hold(handle_mutex_);
        dcaxis_close(device_);
        device_ = nullptr;
    }
    boot_loader_ = false;
    set_condition("lost", why);
}

void device_owner::try_open() {
    const std::string path = this->path();
    if (path.empty()) {
        set_condition("closed", "no device chosen");
        return;
    }
    // A raw open and one reading under a short time-out tell a controller
    // that speaks its normal protocol from one that does not; only the first
    // gets the handshake, which would wait out its pauses on the other.
    dcaxis_outcome detail{};
    {
        dcaxis::controller raw;
        if (!raw.open(path, true, &detail)) {
            if (condition_ == "connected" || condition_ == "closed")
                set_condition("lost", "cannot open " + path + ": " + cli::outcome_words(detail, path, 1000) + "; retrying");
            return;
        }
        raw.set_timeout(300);
        std::vector<int32_t> status;
        if (reading("status").read(raw.get(), status) != DCAXIS_DONE) {
            dcaxis_last_outcome(raw.get(), &detail);
            raw.close();
            if (open_boot_loader(path)) return;
            if (condition_ == "connected" || condition_ == "closed")
                set_condition("lost", "cannot open " + path + ": " + cli::outcome_words(detail, path, 300) + "; retrying");
            return;
        }
    }
    dcaxis_controller* device = nullptr;
    if (dcaxis_open(path.c_str(), 0, &device, &detail) != DCAXIS_DONE) {
        if (condition_ == "connected" || condition_ == "closed")
            set_condition("lost", "cannot open " + path + ": " + cli::outcome_words(detail, path, 1000) + "; retrying");
        return;
    }
    {
        std::lock_guard hold(handle_mutex_);
        device_ = device;
    }
    misses_ = 0;
    set_condition("connected", "");
}

// A controller in its boot loader answers the presence query, which the
// boot loader and the firmware both take, and nothing of the normal protocol.
bool device_owner::open_boot_loader(const std::string& path) {
    dcaxis_controller* raw = nullptr;
    if (dcaxis_open(path.c_str(), 1, &raw, nullptr) != DCAXIS_DONE) return false;
    dcaxis_set_timeout(raw, 300);
    int32_t present = 0;
    if (dcaxis_has_firmware(raw, &present) != DCAXIS_DONE) {
        dcaxis_close(raw);
        return false;
    }
    dcaxis_set_timeout(raw, 1000);
    {
        std::lock_guard hold(handle_mutex_);
        device_ = raw;
    }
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
        // Nothing to poll: the boot loader answers only its own frames.
        return;
    }
    const cli::record_group& status_group = reading("status");
    const cli::record_group& analog_group = reading("analog");
    std::vector<int32_t> status, analog;
    dcaxis_result result = status_group.read(device_, status);
    if (result == DCAXIS_DONE) result = analog_group.read(device_, analog);
    if (result == DCAXIS_LOST || result == DCAXIS_PORT_ERROR) {
        lose("device lost: " + cli::last_outcome_words(device_) + "; reconnecting when it returns");
        return;
    }
    if (result != DCAXIS_DONE && result != DCAXIS_CHECKSUM_MISMATCH) {
        // A controller that stays silent may have been unplugged and plugged
        // back in: after a few misses the port is opened afresh.
        if (++misses_ >= 3) {
            lose("no answer three times (" + cli::last_outcome_words(device_) + "); reopening the port");
        } else {
            set_condition("no-answer", cli::last_outcome_words(device_));
        }
        return;
    }
    if (result == DCAXIS_CHECKSUM_MISMATCH) {
        set_condition("bad-checksum", cli::last_outcome_words(device_) + " in a reply from the controller at " + path());
        return;
    }
    misses_ = 0;
    set_condition("connected", "");
    double t = std::chrono::duration<double>(clock::now() - started_).count();
    nlohmann::ordered_json sample = {{"t", t}, {"status", reading_json(status_group, status)},
                                     {"analog", reading_json(analog_group, analog)}};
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
            wake_.wait_until(lock, device_ ? next_poll : next_open,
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
            {
                std::lock_guard hold(handle_mutex_);
                {
                    std::lock_guard hold(handle_mutex_);
                    dcaxis_close(device_);
                    device_ = nullptr;
                }
            }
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
            const int result = answer.value("result", 0);
            if (result == DCAXIS_LOST) lose("device lost during a command; reconnecting when it returns");
            // An update that ran ("took" is its time) may have left the
            // controller in either mode; one refused before it began did not.
            if (p.kind == job_kind::update && answer.contains("took") && device_) {
                {
                    std::lock_guard hold(handle_mutex_);
                    dcaxis_close(device_);
                    device_ = nullptr;
                }
                boot_loader_ = false;
                set_condition("closed", "opening " + path() + " again after the update");
                next_open = clock::now();
            }
            p.answer.set_value(std::move(answer));
        }
        const auto now = clock::now();
        if (!device_) {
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
