// Text from outside (a file's bytes, a parser's or an exception's message) on
// its way to a terminal or into JSON: it may hold control codes or bytes that
// are not UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace dcaxis::cli {

// `text` with every byte outside printable ASCII written as \xNN.
inline std::string printable(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
    }
    return out;
}

}  // namespace dcaxis::cli
