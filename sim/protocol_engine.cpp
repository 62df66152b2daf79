/*
 * Turns the host's bytes into answers and lets other threads adjust and observe the controller
 * meanwhile. Received bytes gather until a whole frame can be cut off; the boot loader or the
 * controller model answers it, the log records it, and a fault may then be applied to the reply.
 * Whether the boot loader is active decides how the next frame is cut, so frames are taken
 * strictly in order. Public methods take the mutex and private ones expect it to be held already,
 * because it cannot be locked twice by one thread.
 */
#include "sim/protocol_engine.h"

namespace dcaxis::sim {

void protocol_engine::queue_fault(reply_fault fault) {
    std::lock_guard guard(mutex_);
    faults_.queue(std::move(fault));
}

void protocol_engine::queue_fault_for(uint16_t word, reply_fault fault) {
    std::lock_guard guard(mutex_);
    faults_.queue_for(word, std::move(fault));
}

void protocol_engine::add_random_fault(reply_fault::kind_t kind, double rate) {
    std::lock_guard guard(mutex_);
    faults_.add_random(kind, rate);
}

void protocol_engine::seed_random_faults(uint64_t seed) {
    std::lock_guard guard(mutex_);
    faults_.seed(seed);
}

void protocol_engine::set_state(uint8_t state) {
    std::lock_guard guard(mutex_);
    model_.set_state(state);
}

void protocol_engine::set_inits_to_ready(int count) {
    std::lock_guard guard(mutex_);
    model_.set_inits_to_ready(count);
}

void protocol_engine::set_silent(bool silent) {
    std::lock_guard guard(mutex_);
    silent_ = silent;
}

void protocol_engine::set_payload(const std::string& get_code, bytes payload) {
    std::lock_guard guard(mutex_);
    model_.set_payload(get_code, std::move(payload));
}

bool protocol_engine::set_identity(const std::string& manufacturer, const std::string& short_text,
                                   const std::string& long_text) {
    std::lock_guard guard(mutex_);
    return model_.set_identity(manufacturer, short_text, long_text);
}

void protocol_engine::load_store(const nonvolatile_store& store) {
    std::lock_guard guard(mutex_);
    model_.load(store);
}

nonvolatile_store protocol_engine::store() const {
    std::lock_guard guard(mutex_);
    return model_.store();
}

void protocol_engine::on_store_changed(std::function<void(const nonvolatile_store&)> saver) {
    std::lock_guard guard(mutex_);
    saver_ = std::move(saver);
}

// Call this once with_loader has returned, not from inside its callback, which still holds the
// mutex.
void protocol_engine::store_changed() {
    std::lock_guard guard(mutex_);
    notify_store();
}

// The saver runs with the mutex held, so it must work from the store it is given; calling a public
// method of this engine would deadlock.
void protocol_engine::notify_store() {
    if (saver_) saver_(model_.store());
}

// Returns a copy, since the log may grow as soon as the lock is released.
std::vector<bytes> protocol_engine::frames() const {
    std::lock_guard guard(mutex_);
    return log_.frames();
}

bool protocol_engine::await_frames(std::size_t count, std::chrono::milliseconds timeout) const {
    // A unique_lock, because the wait has to release the mutex for receive to be able to record
    // frames. The count includes frames already logged since the last clear.
    std::unique_lock guard(mutex_);
    return log_.await(guard, count, timeout);
}

void protocol_engine::note_replied(sim_clock::time_point received, sim_clock::time_point replied) {
    std::lock_guard guard(mutex_);
    log_.note_replied(received, replied);
}

std::vector<protocol_engine::busy_interval> protocol_engine::busy_intervals() const {
    std::lock_guard guard(mutex_);
    return log_.intervals();
}

void protocol_engine::clear_frames() {
    std::lock_guard guard(mutex_);
    // Only the frames go; the busy intervals stay.
    log_.clear();
}

uint8_t protocol_engine::state() const {
    std::lock_guard guard(mutex_);
    return model_.state();
}

std::map<std::string, bytes> protocol_engine::settings() const {
    std::lock_guard guard(mutex_);
    return model_.settings();
}

bool protocol_engine::in_boot_loader() const {
    std::lock_guard guard(mutex_);
    return boot_mode_;
}

std::vector<protocol_engine::answer> protocol_engine::receive(const uint8_t* data, std::size_t count,
                                                              sim_clock::time_point now) {
    std::lock_guard guard(mutex_);
    // After a pause longer than frame_gap an unfinished frame is given up: it is logged without an
    // answer, so that its bytes do not become the head of the next frame.
    if (!pending_.empty() && now - last_byte_ > frame_gap) {
        log_.record(pending_);
        pending_.clear();
    }
    pending_.insert(pending_.end(), data, data + count);
    last_byte_ = now;
    std::vector<answer> answers;
    while (auto next = take_frame(now)) answers.push_back(std::move(*next));
    return answers;
}

std::optional<protocol_engine::answer> protocol_engine::take_frame(sim_clock::time_point now) {
    const std::size_t used = request_frame_length(pending_.data(), pending_.size(), boot_mode_);
    // No complete frame yet: the bytes stay in pending_ for the next call.
    if (used == 0) return std::nullopt;
    answer out;
    out.request.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    const uint16_t word = le16(out.request.data());
    if (boot_mode_ || is_short_service_frame(out.request.data())) {
        boot_loader& loader = model_.loader();
        // Firmware and key are noted before the loader acts, since comparing them afterwards is
        // how an erased image or a newly written key is noticed.
        const bool had_firmware = loader.has_firmware();
        const auto had_key = loader.key();
        loader.take_frame(out.request.data(), out.request.size(), out.reply);
        // Updated before the next frame is cut, so a mode change already applies to frames that
        // came in the same chunk.
        boot_mode_ = loader.active();
        out.service = true;
        // A kept image shows as a session's accepted disconnect.
        const bool image_kept = word == service_word::disconnect && out.reply.size() == service_reply_length &&
                                le16(out.reply.data() + 2) == boot_status::accepted && !boot_mode_;
        if (image_kept || loader.has_firmware() != had_firmware || loader.key() != had_key) notify_store();
    } else if (const command* c = find_command(out.request.data())) {
        out.reply = model_.answer(*c, out.request, now);
        // The saver runs before the answer is returned, so the host cannot see the reply to a save
        // ahead of it.
        if (model_.store_changed()) notify_store();
    }
    // Anything else is no frame of either protocol: dropped as it came.
    log_.record(out.request);
    // Cleared only after the command was carried out: a silent controller still changes its state.
    if (silent_) out.reply.clear();  // queued faults wait for a reply that goes out
    if (out.reply.empty()) return out;
    out.fault = faults_.next(out.service, word, out.reply.size());
    fault_injector::apply_content(out.reply, out.fault, out.service);
    return out;
}

}  // namespace dcaxis::sim
