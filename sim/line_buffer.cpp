/*
 * Keeps received bytes in one string and hands out lines by moving offsets instead of erasing each
 * line. start_ never passes searched_, and both are shifted together when append drops the used
 * front.
 */
#include "sim/line_buffer.h"

#include <cstring>

namespace dcaxis::sim {

void line_buffer::append(const char* data, std::size_t count) {
    if (dropping_) {
        const void* end = std::memchr(data, '\n', count);
        if (end == nullptr) return;
        dropping_ = false;
        const std::size_t skipped = static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1;
        data += skipped;
        count -= skipped;
    }
    // What was taken goes before the buffer would grow: each byte is moved
    // at most once more than it is received.
    if (start_ > 0 && (start_ == held_.size() || start_ >= held_.size() / 2)) {
        held_.erase(0, start_);
        searched_ -= start_;
        start_ = 0;
    }
    held_.append(data, count);
}

line_buffer::taken line_buffer::next(std::string& line) {
    const std::size_t end = held_.find('\n', searched_);
    const std::size_t length = (end == std::string::npos ? held_.size() : end) - start_;
    if (length > max_line) {
        // Without a line feed, everything held belongs to the long line, so it is cleared and
        // append skips the rest. With one, only that line is passed over and the lines behind it
        // survive.
        if (end == std::string::npos) {
            held_.clear();
            start_ = searched_ = 0;
            dropping_ = true;
        } else {
            start_ = searched_ = end + 1;
        }
        return taken::too_long;
    }
    if (end == std::string::npos) {
        // The next search begins at the bytes still to come.
        searched_ = held_.size();
        return taken::nothing;
    }
    line.assign(held_, start_, length);
    start_ = searched_ = end + 1;
    return taken::line;
}

bool line_buffer::rest(std::string& line) {
    if (start_ == held_.size()) return false;
    line.assign(held_, start_, std::string::npos);
    held_.clear();
    start_ = searched_ = 0;
    return true;
}

}  // namespace dcaxis::sim
