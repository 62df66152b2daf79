/*
 * Cuts a text image into lines by offset alone and judges its form without copying or sending a
 * byte. read_image_line classifies one line and says where the next starts, and check_image
 * follows those offsets from 0 until the closing line or the first fault. No state is kept between
 * calls, so a caller walks the image by passing `next` back as `at`.
 */
#include "service/firmware_image.h"

namespace dcaxis {
namespace {

bool is_terminator(uint8_t c) { return c == '\r' || c == '\n'; }

bool is_hex_digit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool is_address(const uint8_t* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (!is_hex_digit(text[i])) return false;
    return true;
}

// "31 40 00 04 ": every run of characters between blanks is one byte, two digits.
bool is_data(const uint8_t* text, std::size_t length) {
    // Digits since the last blank. "31 40" closes both runs at 2 and passes; "3 40" fails at the
    // blank with a count of 1, and "314" fails at its third digit.
    std::size_t digits = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == ' ') {
            if (digits != 0 && digits != 2) return false;
            digits = 0;
        } else if (!is_hex_digit(text[i]) || ++digits > 2) {
            return false;
        }
    }
    return digits == 0 || digits == 2;
}

}  // namespace

image_line read_image_line(const uint8_t* image, std::size_t size, std::size_t at) {
    // The two early returns below hand this out unchanged, so `next` already stands at the end of
    // the image.
    image_line line{image_line_kind::damaged, at, 0, size};
    if (at >= size || image[at] == 0) return line;

    std::size_t end = at;
    while (end < size && !is_terminator(image[end])) ++end;
    if (end == size) return line;  // every line, the closing one too, needs its terminator
    line.length = end - at;

    if (image[at] == 'q') {
        // Nothing after the closing line is looked at, not even its separator.
        line.kind = image_line_kind::closing;
        line.next = end + 1;
        return line;
    }

    std::size_t next = end + 1;
    while (next < size && is_terminator(image[next])) ++next;
    line.next = next;

    if (image[at] == '@') {
        if (line.length != section_line_length) return line;
        line.kind = image_line_kind::section;
        line.start = at + 1;
        line.length = section_line_length - 1;
        return line;
    }
    line.kind = image_line_kind::data;
    return line;
}

image_check check_image(const uint8_t* image, std::size_t size, std::size_t max_data_line) {
    // A line that passes moves `at` beyond at least its own terminator, so the walk must end: once
    // `at` reaches `size` without a closing line, read_image_line answers damaged.
    for (std::size_t at = 0;;) {
        const image_line line = read_image_line(image, size, at);
        switch (line.kind) {
        case image_line_kind::damaged: return image_check::damaged;
        case image_line_kind::closing: return image_check::whole;
        case image_line_kind::data:
            if (line.length > max_data_line) return image_check::data_line_too_long;
            if (!is_data(image + line.start, line.length)) return image_check::damaged;
            break;
        case image_line_kind::section:
            if (!is_address(image + line.start, line.length)) return image_check::damaged;
            break;
        }
        at = line.next;
    }
}

}  // namespace dcaxis
