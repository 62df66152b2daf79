/*
 * Keeps one worker thread per controller that opens the port, polls it at a set rate and runs
 * queued jobs, and turns what it finds into events on the hub. Callers hand a job to run() and
 * block on its future, while the loop takes jobs in batches, opens or reopens the port when there
 * is none, and polls when one is due. mutex_ guards the queue, the stop flag and the published
 * condition; handle_mutex_ guards replacement of the open handle, because stop() uses it from the
 * caller's thread. The owner_set functions keep the list of owners by path and fan rate changes
 * and stops out to them.
 */
#include "cli/ui/device_owner.h"

#include <chrono>
#include <cmath>
#include <future>
#include <utility>

#include <dcaxis_core.hpp>


#include "cli/core/records.h"
#include "cli/core/results.h"

namespace dcaxis::ui {
namespace {

using clock = std::chrono::steady_clock;
constexpr auto reopen_interval = std::chrono::milliseconds(500);
// How often a controller in its boot loader is asked whether it is still
// there: its presence query is all it answers.
constexpr auto presence_interval = std::chrono::milliseconds(500);

// A reading as {field: value}, under the names of the core's table.
nlohmann::ordered_json reading_json(const cli::record_group& group, const std::vector<int32_t>& values) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Value i belongs to field i, so `values` must hold at least as many entries as the group has
    // fields.
    for (std::size_t i = 0; i < group.fields.size(); ++i) out[std::string(group.fields[i].name)] = values[i];
    return out;
}

}  // namespace

// Throws when no record has the name. poll() calls this on the owner's thread outside any try
// block, so a name in polled_records that the core's table lacks would end the process.
const cli::record_group& reading_record(std::string_view name) {
    for (const cli::record_group& group : cli::reading_records())
        if (group.name == name) return group;
    throw std::logic_error("no reading record " + std::string(name));
}

device_owner::device_owner(event_hub& hub, std::string path, int rate)
    : hub_(hub), path_(std::move(path)), rate_(rate), started_(clock::now()) {
    // Started in the constructor's body, when every member is already initialised, because loop()
    // uses them at once.
    thread_ = std::thread([this] { loop(); });
}

// The order matters: the flag is set under mutex_ so that the loop cannot miss it between its
// check and its wait, and the join comes before the closes because the loop may still be using a
// handle. The hub forgets the device last, when the loop can publish no more.
device_owner::~device_owner() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    dcaxis_close(device_);
    dcaxis_close(lost_);
    hub_.forget(path_, this);
}

// Blocks until the loop has answered, so a job must not call it from the owner's thread: it would
// wait for itself. An exception thrown by the job comes out of get() here.
nlohmann::ordered_json device_owner::run(job work, job_kind kind) {
    std::future<nlohmann::ordered_json> answer;
    {
        std::lock_guard lock(mutex_);
        // Checked under the same lock that the loop holds while it refuses the remaining jobs. A
        // job is therefore either turned away here or found by the loop, and no caller waits on a
        // promise that nobody fulfils.
        if (stopping_) return closing_answer();
        jobs_.push_back({std::move(work), kind, {}});
        // Taken before the lock is released, since the loop may swap the job out of the queue
        // right after.
        answer = jobs_.back().answer.get_future();
    }
    wake_.notify_all();
    return answer.get();
}

nlohmann::ordered_json device_owner::stop() {
    if (updating_)
        return nlohmann::ordered_json{
            {"ok", false},
            {"words", "a firmware update is running: the controller is in its boot loader, which drives no motor, "
                      "and a stop now would cut the update short"}};
    if (in_boot_loader())
        return nlohmann::ordered_json{
            {"ok", false},
            {"words", "the controller is in its boot loader: only a firmware update (without the settings backup) "
                      "brings it back"}};
    // While this is held the loop cannot close or replace device_, so the handle stays valid for
    // the stop and the status reading; a lose() on the loop's thread waits until both are done.
    std::unique_lock hold(handle_mutex_);
    if (!device_) {
        // Released before queueing: the loop needs handle_mutex_ to store a newly opened port, and
        // run() waits for the loop, so holding it here would block both.
        hold.unlock();
        return run([](dcaxis_controller* device) {
            if (!device) return nlohmann::ordered_json{{"ok", false}, {"words", "no device is open"}};
            const dcaxis_result result = dcaxis_command(device, DCAXIS_STOP);
            return nlohmann::ordered_json{
                {"ok", result == DCAXIS_DONE}, {"result", result}, {"words", cli::last_outcome_words(device)}};
        });
    }
    const auto start = clock::now();
    dcaxis_stop_now(device_);
    // The stop goes ahead of every call waiting for the port: a reading
    // answered after it is the controller's word that the stop came.
    std::vector<int32_t> status;
    const dcaxis_result confirmed = reading_record("status").read(device_, status);
    const double took = std::chrono::duration<double, std::milli>(clock::now() - start).count();
    return nlohmann::ordered_json{{"ok", confirmed == DCAXIS_DONE},
                                  {"result", confirmed},
                                  {"words", cli::last_outcome_words(device_)},
                                  {"took_ms", std::round(took * 10) / 10}};
}

void device_owner::set_rate(int per_second) {
    // Clamped, as the loop divides by the rate: 0 becomes 1 and 250 becomes 100.
    rate_ = per_second < 1 ? 1 : per_second > 100 ? 100 : per_second;
    wake_.notify_all();
    publish_state();
}

bool device_owner::in_boot_loader() const { return boot_loader_; }

// Takes no lock, because run() and loop() both call it with mutex_ held; it reads just the atomic
// retired_.
nlohmann::ordered_json device_owner::closing_answer() const {
    const char* why = retired_ ? "the controller was removed from the panel" : "the panel is shutting down";
    return {{"ok", false}, {"error", why}, {"words", why}};
}

void device_owner::retire() {
    // Set before stopping_, so that a job refused because of this call is told of the removal and
    // not of a shutdown. Nothing is joined here: that is left to the destructor.
    retired_ = true;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

// Copies the state under mutex_ and publishes after releasing it, so the hub's own lock is not
// taken inside this one. Must not be called with mutex_ held.
void device_owner::publish_state() {
    if (retired_) return;
    nlohmann::ordered_json state;
    {
        std::lock_guard lock(mutex_);
        state = {{"device", path_}, {"condition", condition_}, {"message", message_}, {"rate", rate_.load()}};
    }
    hub_.publish_state(path_, state.dump(), this);
}

void device_owner::set_condition(const std::string& condition, const std::string& message) {
    {
        std::lock_guard lock(mutex_);
        // A good poll asks for "connected" with an empty message each time; without this check
        // every sample would bring a state event with it.
        if (condition == condition_ && message == message_) return;
        condition_ = condition;
        message_ = message;
    }
    publish_state();
}

// Callers build `why` from device_ before the call, as the handle may be closed in here. Runs on
// the owner's thread and leaves device_ null, which sends the loop back to try_open().
void device_owner::lose(const std::string& why) {
    {
        std::lock_guard hold(handle_mutex_);
        // The handle is worth keeping only if its serial number was read in normal operation,
        // since dcaxis_reopen searches by that number. Otherwise it is closed and the port is
        // later opened afresh by its path.
        if (serial_known_ && !boot_loader_ && !lost_) lost_ = device_;
        else dcaxis_close(device_);
        device_ = nullptr;
        serial_known_ = false;
    }
    boot_loader_ = false;
    profile_.reset();
    set_condition("lost", why);
}

void device_owner::adopt_profile(std::optional<cli::axis_profile> profile) { profile_ = std::move(profile); }

// Tries once and returns; the loop calls it again after reopen_interval while device_ stays null.
// It looks first for the lost controller, then probes the path, then tries the boot loader or the
// full handshake depending on the probe.
void device_owner::try_open() {
    const std::string& path = path_;
    if (lost_) {
        // Found again by its serial number, on whatever port it has now; a
        // different controller on the old path is not taken for it.
        dcaxis_reopen_report report{};
        const dcaxis_result result = dcaxis_reopen(lost_, 0, &report);
        // Not back yet: lost_ is kept, and the next attempt searches again without touching the
        // old path.
        if (result == DCAXIS_LOST) return;
        if (result == DCAXIS_DONE) {
            // The first call, without a buffer, gives the text's length; the second fills the
            // string, with one more byte allowed for the terminator, which falls on the string's
            // own.
            std::string line(dcaxis_reopen_text(&report, nullptr, 0), '\0');
            dcaxis_reopen_text(&report, line.data(), line.size() + 1);
            {
                std::lock_guard hold(handle_mutex_);
                device_ = std::exchange(lost_, nullptr);
            }
            serial_known_ = true;
            misses_ = 0;
            set_condition("connected", "replugged: " + line);
            return;
        }
        // Anything else (no port at all): opened afresh at its path.
        std::lock_guard hold(handle_mutex_);
        dcaxis_close(std::exchange(lost_, nullptr));
    }
    // A raw open and one reading under a short time-out tell a controller
    // that speaks its normal protocol from one that does not; only the first
    // gets the handshake, which would wait out its pauses on the other.
    dcaxis_outcome detail{};
    {
        dcaxis::controller raw;
        if (!raw.open(path, true, &detail)) {
            // Reported only on the first failure after a good connection or a fresh start. Later
            // retries find the condition "lost" already and leave its message alone, so the reason
            // for the loss is not overwritten twice a second.
            if (condition_ == "connected" || condition_ == "closed")
                set_condition("lost", "cannot open " + path + ": " + cli::outcome_words(detail, path, 1000) + "; retrying");
            return;
        }
        raw.set_timeout(300);
        std::vector<int32_t> status;
        if (reading_record("status").read(raw.get(), status) != DCAXIS_DONE) {
            // Fetched before the close, while the handle that failed is still open, for the
            // message below.
            dcaxis_last_outcome(raw.get(), &detail);
            // open_boot_loader() opens the same path itself, so this handle has to let go of it
            // first.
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
    // Whom to look for after a loss.
    int32_t number = 0;
    // Decides what lose() does later: without a serial number the handle is not kept for a search.
    serial_known_ = dcaxis_read_group(device, DCAXIS_GROUP_SERIAL_NUMBER, &number, 1) == DCAXIS_DONE;
    misses_ = 0;
    set_condition("connected", "");
}

// A controller in its boot loader answers the presence query, which the
// boot loader and the firmware both take, and nothing of the normal protocol.
bool device_owner::open_boot_loader(const std::string& path) {
    // Stays local until the presence query is answered, so a failed probe leaves device_ and the
    // condition untouched and the caller reports its own error.
    dcaxis_controller* raw = nullptr;
    if (dcaxis_open(path.c_str(), 1, &raw, nullptr) != DCAXIS_DONE) return false;
    dcaxis_set_timeout(raw, 300);
    int32_t present = 0;
    if (dcaxis_has_firmware(raw, &present) != DCAXIS_DONE) {
        dcaxis_close(raw);
        return false;
    }
    // The short time-out was for the probe; the handle now stays in use for later presence checks
    // and a firmware update.
    dcaxis_set_timeout(raw, 1000);
    {
        std::lock_guard hold(handle_mutex_);
        device_ = raw;
    }
    boot_loader_ = true;
    misses_ = 0;
    next_presence_check_ = clock::now() + presence_interval;
    set_condition("boot-loader", "the controller at " + path +
                                     " is in its boot loader (it answers only the boot loader; firmware present: " +
                                     (present ? "yes" : "no") +
                                     "): a firmware update, without the settings backup, brings it back");
    return true;
}

// The boot loader answers only its own frames and the presence query: that
// query, now and then, is how a controller unplugged there is noticed.
void device_owner::check_boot_loader() {
    // poll() comes here at the panel's rate, but the query keeps its own pace: at 10 polls a
    // second, about one call in five goes past this line.
    if (clock::now() < next_presence_check_) return;
    int32_t present = 0;
    const dcaxis_result result = dcaxis_has_firmware(device_, &present);
    next_presence_check_ = clock::now() + presence_interval;
    if (result == DCAXIS_LOST || result == DCAXIS_PORT_ERROR) {
        lose("device lost in its boot loader: " + cli::last_outcome_words(device_) + "; reconnecting when it returns");
    } else if (result != DCAXIS_DONE && ++misses_ >= 3) {
        lose("no answer from the boot loader three times (" + cli::last_outcome_words(device_) + "); reopening the port");
    } else if (result == DCAXIS_DONE) {
        misses_ = 0;
    }
}

void device_owner::poll() {
    if (boot_loader_) {
        check_boot_loader();
        return;
    }
    // "t" is entered now to hold its place behind "device", since ordered_json keeps insertion
    // order; the real time is filled in once the readings have succeeded.
    nlohmann::ordered_json sample = {{"device", path_}, {"t", 0.0}};
    dcaxis_result result = DCAXIS_DONE;
    for (std::string_view name : polled_records) {
        const cli::record_group& group = reading_record(name);
        std::vector<int32_t> values;
        result = group.read(device_, values);
        // A partly filled sample is not published: each result other than DCAXIS_DONE returns
        // further down.
        if (result != DCAXIS_DONE) break;
        sample[std::string(name)] = reading_json(group, values);
    }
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
    // A damaged reply still shows that something answers, so it does not count as a miss; it does
    // not clear earlier misses either.
    if (result == DCAXIS_CHECKSUM_MISMATCH) {
        set_condition("bad-checksum", cli::last_outcome_words(device_) + " in a reply from the controller at " + path_);
        return;
    }
    misses_ = 0;
    set_condition("connected", "");
    sample["t"] = std::chrono::duration<double>(clock::now() - started_).count();
    if (profile_ && profile_->from_file()) {
        const dcaxis_group_info* status = dcaxis_group_describe(DCAXIS_GROUP_STATUS);
        // The profile gives the position's index within the status group; the field's name at that
        // index is then the key under which reading_json() stored the value.
        const char* position = status->fields[profile_->value_index(DCAXIS_MEANING_POSITION)].name;
        if (sample["status"].contains(position))
            sample["axis"] = {{"position", profile_->units(sample["status"][position].get<int32_t>())}};
    }
    // Checked again here because the controller may have been removed while its readings were
    // under way.
    if (!retired_) hub_.publish("sample", sample.dump());
}

void device_owner::loop() {
    auto next_poll = clock::now();
    auto next_open = clock::now();
    // Announces the device as "closed" before the first open, which may take a while, so that tabs
    // list it right away.
    publish_state();
    for (;;) {
        std::deque<pending> work;
        {
            std::unique_lock lock(mutex_);
            // With a port open the deadline is the next poll, without one the next attempt to
            // open; a job or a shutdown ends the wait early.
            wake_.wait_until(lock, device_ ? next_poll : next_open, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) {
                for (pending& p : jobs_) p.answer.set_value(closing_answer());
                jobs_.clear();
                return;
            }
            // The batch is taken in one swap so that jobs run without mutex_, and other threads
            // can queue more or publish state meanwhile.
            work.swap(jobs_);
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
            std::string condition;
            std::string message;
            if (p.kind == job_kind::update) {
                {
                    // The condition from before the update is remembered, to be put back if the
                    // update throws or is refused before it starts.
                    std::lock_guard lock(mutex_);
                    condition = condition_;
                    message = message_;
                }
                updating_ = true;
                set_condition("updating", "a firmware update is running; the controller takes no command until it ends");
            }
            try {
                // device_ is null while no port is open, so each job has to deal with that case
                // itself.
                answer = p.work(device_);
            } catch (...) {
                updating_ = false;
                if (p.kind == job_kind::update) set_condition(condition, message);
                // Rethrown in the request's thread, where the server's one
                // handler answers without the exception's text.
                p.answer.set_exception(std::current_exception());
                continue;
            }
            updating_ = false;
            // An update refused before it began left the controller as it was.
            if (p.kind == job_kind::update && !answer.contains("took")) set_condition(condition, message);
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
                set_condition("closed", "opening " + path_ + " again after the update");
                // Due at once, so the port is opened again right after this batch of jobs instead
                // of after the usual pause.
                next_open = clock::now();
            }
            // Answered last, so that a caller who has its reply already finds the new condition
            // published and the old handle closed.
            p.answer.set_value(std::move(answer));
        }
        const auto now = clock::now();
        if (!device_) {
            if (now >= next_open) {
                try_open();
                // Counted from the end of the attempt, so a slow failure is still followed by the
                // full pause, in which queued jobs are served.
                next_open = clock::now() + reopen_interval;
                next_poll = clock::now();
            }
            continue;
        }
        if (now >= next_poll) {
            poll();
            // Stepping from the planned time, not from now, keeps the rate steady: at 10 a second
            // the step is 100000 microseconds, however long the poll took within it. The rate is
            // read anew here, so a change applies from the next step.
            next_poll += std::chrono::microseconds(1000000 / rate_.load());
            if (next_poll < clock::now()) next_poll = clock::now();  // no burst after a stall
        }
    }
}

owner_set::owner_set(event_hub& hub, int rate) : hub_(hub), rate_(rate) {}

owner_set::~owner_set() {
    std::vector<std::shared_ptr<device_owner>> owners;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so that the owners are destroyed after the lock is released; each destructor
        // joins its thread, which can take as long as the exchange in hand.
        owners.swap(owners_);
    }
}

std::shared_ptr<device_owner> owner_set::add(const std::string& path) {
    // Held over both the search and the insertion, so that two requests for one path cannot start
    // two owners on the same port. Opening happens on the owner's thread and does not prolong the
    // hold.
    std::lock_guard lock(mutex_);
    for (const auto& owner : owners_)
        if (owner->path() == path) return owner;
    // Comes after the search, so a path already held is still returned when the panel is full.
    if (owners_.size() >= max_controllers) return nullptr;
    owners_.push_back(std::make_shared<device_owner>(hub_, path, rate_.load()));
    return owners_.back();
}

bool owner_set::remove(const std::string& path) {
    // Declared outside the locked block: if this is the last reference, the owner's destructor and
    // its join run after the lock is gone.
    std::shared_ptr<device_owner> gone;
    {
        std::lock_guard lock(mutex_);
        for (auto i = owners_.begin(); i != owners_.end(); ++i) {
            if ((*i)->path() != path) continue;
            gone = std::move(*i);
            owners_.erase(i);
            break;
        }
    }
    if (!gone) return false;
    // Closed here (outside the lock, so the others stay reachable) unless a
    // request still holds it; then when that request ends.
    gone->retire();
    return true;
}

// The returned pointer shares ownership, so the owner stays valid for the caller even if remove()
// takes it off the list.
std::shared_ptr<device_owner> owner_set::find(const std::string& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& owner : owners_)
        if (owner->path() == path) return owner;
    return nullptr;
}

std::vector<std::shared_ptr<device_owner>> owner_set::all() const {
    std::lock_guard lock(mutex_);
    return owners_;
}

void owner_set::set_rate(int per_second) {
    // Stored before the list is copied: an owner added before the copy is in it and gets the call
    // below, and one added after it starts with the new rate.
    rate_ = per_second < 1 ? 1 : per_second > 100 ? 100 : per_second;
    for (const auto& owner : all()) owner->set_rate(rate_);
}

nlohmann::ordered_json owner_set::stop_all() {
    // Side by side: a controller that answers late holds up no other's stop.
    std::vector<std::pair<std::shared_ptr<device_owner>, std::future<nlohmann::ordered_json>>> stops;
    for (const auto& owner : all()) {
        // The lambda holds its own reference, so an owner removed meanwhile outlives its stop.
        stops.emplace_back(owner, std::async(std::launch::async, [owner] { return owner->stop(); }));
    }
    nlohmann::ordered_json answers = nlohmann::ordered_json::array();
    // Each controller that did not confirm its stop, by name and why: the
    // operator has to know which motor may still run.
    std::string failed;
    for (auto& [owner, stop] : stops) {
        nlohmann::ordered_json answer = {{"device", owner->path()}};
        // Merged behind "device", which thus stays first in each answer. get() waits in list
        // order, but the stops already run in parallel, so the whole wait is about that of the
        // slowest.
        answer.update(stop.get());
        if (!answer.value("ok", false)) {
            failed += (failed.empty() ? "" : "; ") + owner->path() + " did not confirm the stop (" +
                      answer.value("words", std::string("no answer")) + ")";
        }
        answers.push_back(std::move(answer));
    }
    // With no controllers `failed` is empty too, so the second test keeps an empty panel from
    // reporting a successful stop.
    return {{"ok", failed.empty() && !answers.empty()}, {"controllers", answers},
            {"words", answers.empty() ? "no controller is open"
                      : failed.empty() ? "ok"
                                       : "not every controller stopped: " + failed}};
}

}  // namespace dcaxis::ui
