// Control lines out of a byte stream that arrives in pieces (standard input,
// a connection of --serve). Each byte is searched for the line feed once,
// however the pieces cut a line, and a line has a bound: a peer that never
// sends a line feed costs neither memory nor time beyond it.
#pragma once

#include <cstddef>
#include <string>

namespace dcaxis::sim {

class line_buffer {
public:
    // Far beyond the longest command (a few hundred bytes of hexadecimal).
    static constexpr std::size_t max_line = 64 * 1024;

    void append(const char* data, std::size_t count);

    enum class taken { nothing, line, too_long };
    // The next whole line, without its line feed, into `line`. `too_long`
    // once for a line past `max_line`, as soon as it is known: what was held
    // of it and the rest of it up to its line feed are dropped.
    taken next(std::string& line);
    // At the end of the stream: the last line, when it has no line feed.
    bool rest(std::string& line);

private:
    std::string held_;
    std::size_t start_ = 0;     // where the next line begins in `held_`
    std::size_t searched_ = 0;  // no line feed in `held_` from `start_` to here
    bool dropping_ = false;     // inside a line that was too long
};

}  // namespace dcaxis::sim
