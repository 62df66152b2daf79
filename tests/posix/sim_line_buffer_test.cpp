// The simulator's control lines cut into pieces as a pipe or a socket hands
// them over: every cut gives the same lines, and a line past the bound is
// reported once and dropped up to its line feed, whatever the pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/line_buffer.h"

namespace dcaxis::test {
namespace {

using sim::line_buffer;

// What the buffer gives for `stream` handed over in pieces of `piece` bytes:
// each line, "<too long>" for each refusal, and "<rest> ..." for the end.
std::vector<std::string> lines_of(const std::string& stream, std::size_t piece) {
    line_buffer buffer;
    std::vector<std::string> out;
    std::string line;
    const auto drain = [&] {
        for (;;) {
            const auto taken = buffer.next(line);
            if (taken == line_buffer::taken::nothing) return;
            out.push_back(taken == line_buffer::taken::line ? line : "<too long>");
        }
    };
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        buffer.append(stream.data() + at, std::min(piece, stream.size() - at));
        drain();
    }
    if (buffer.rest(line)) out.push_back("<rest> " + line);
    return out;
}

TEST(sim_line_buffer, gives_the_same_lines_however_the_stream_is_cut) {
    const std::string longest(line_buffer::max_line, 'a');
    const std::string stream = "state 3\n\nfault split 1 20\r\n" + longest + "\n" + longest + "b\n" +
                               std::string(3 * line_buffer::max_line, 'c') + "\nmode\n" + longest + "b" +
                               "\nframes";
    const std::vector<std::string> expected{"state 3", "", "fault split 1 20\r", longest, "<too long>",
                                            "<too long>", "mode", "<too long>", "<rest> frames"};
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, line_buffer::max_line + 1,
                              stream.size()})
        EXPECT_EQ(lines_of(stream, piece), expected) << "pieces of " << piece;
}

}  // namespace
}  // namespace dcaxis::test
