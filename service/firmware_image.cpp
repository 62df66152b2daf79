#include "service/firmware_image.h"

namespace dcaxis {
namespace {

bool is_terminator(uint8_t c) { return c == '\r' || c == '\n'; }

}  // namespace

image_line read_image_line(const uint8_t* image, std::size_t size, std::size_t at) {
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
    for (std::size_t at = 0;;) {
        const image_line line = read_image_line(image, size, at);
        switch (line.kind) {
        case image_line_kind::damaged: return image_check::damaged;
        case image_line_kind::closing: return image_check::whole;
        case image_line_kind::data:
            if (line.length > max_data_line) return image_check::data_line_too_long;
            break;
        case image_line_kind::section: break;
        }
        at = line.next;
    }
}

}  // namespace dcaxis
