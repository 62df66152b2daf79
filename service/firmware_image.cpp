#include "service/firmware_image.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <vector>

#if defined(__GNUC__)
#define DCAXIS_IMAGE_PRINTF_LIKE __attribute__((format(printf, 3, 4)))
#else
#define DCAXIS_IMAGE_PRINTF_LIKE
#endif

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

namespace {

// A section as the boot loader will hold it: [address, end) and its line.
struct section_span {
    uint64_t address;
    uint64_t end;
    int32_t line;
};

uint32_t address_of(const uint8_t* digits) {
    uint32_t address = 0;
    for (std::size_t i = 0; i < section_line_length - 1; ++i) {
        const uint8_t c = digits[i];
        const uint32_t digit = c <= '9' ? c - '0' : c <= 'F' ? c - 'A' + 10 : c - 'a' + 10;
        address = address * 16 + digit;
    }
    return address;
}

bool has_line_end(const uint8_t* image, std::size_t size, std::size_t at) {
    for (; at < size; ++at)
        if (is_terminator(image[at])) return true;
    return false;
}

// The bytes a data line of the form above stands for.
std::size_t data_bytes(const uint8_t* text, std::size_t length) {
    std::size_t digits = 0;
    for (std::size_t i = 0; i < length; ++i) digits += text[i] != ' ';
    return digits / 2;
}

image_verdict refused(image_check check, int32_t line, const char* format, ...) DCAXIS_IMAGE_PRINTF_LIKE;
image_verdict refused(image_check check, int32_t line, const char* format, ...) {
    image_verdict verdict;
    verdict.check = check;
    verdict.line = line;
    va_list args;
    va_start(args, format);
    std::vsnprintf(verdict.reason, sizeof verdict.reason, format, args);
    va_end(args);
    return verdict;
}

// The sections met so far: most images have a few, held on the stack (a
// check on an update's path allocates nothing); an image of more spills them
// to the heap.
class section_spans {
public:
    void push_back(const section_span& span) {
        if (count_ < held_.size()) {
            held_[count_++] = span;
            return;
        }
        if (spilled_.empty()) spilled_.assign(held_.begin(), held_.end());
        spilled_.push_back(span);
        ++count_;
    }
    bool empty() const { return count_ == 0; }
    section_span& back() { return begin()[count_ - 1]; }
    section_span* begin() { return spilled_.empty() ? held_.data() : spilled_.data(); }
    section_span* end() { return begin() + count_; }

private:
    std::array<section_span, 64> held_{};
    std::vector<section_span> spilled_;
    std::size_t count_ = 0;
};

// Among the sections, the fault of the earliest line that makes one: a
// section that begins where another begins, overlaps one, or ends past the
// address space.
image_verdict check_sections(section_spans& sections) {
    constexpr uint64_t address_space = uint64_t{1} << 32;
    image_verdict verdict;
    const auto keep_first = [&](image_verdict found) {
        if (verdict.check == image_check::whole || found.line < verdict.line) verdict = found;
    };
    for (const section_span& s : sections)
        if (s.end > address_space)
            keep_first(refused(image_check::damaged, s.line, "section %08llX ends past the 32-bit address space",
                               static_cast<unsigned long long>(s.address)));
    // By address, then by line: an order of its own, so no stable sort (which may allocate) is needed.
    std::sort(sections.begin(), sections.end(), [](const section_span& a, const section_span& b) {
        return a.address != b.address ? a.address < b.address : a.line < b.line;
    });
    const section_span* previous = nullptr;
    for (const section_span& b : sections) {
        if (previous) {
            const section_span& a = *previous;
            const section_span& later = a.line > b.line ? a : b;
            const section_span& earlier = a.line > b.line ? b : a;
            if (a.address == b.address)
                keep_first(refused(image_check::damaged, later.line, "section %08llX opened again (first at line %d)",
                                   static_cast<unsigned long long>(later.address), static_cast<int>(earlier.line)));
            else if (b.address < a.end)
                keep_first(refused(image_check::damaged, later.line, "section %08llX overlaps the section at line %d",
                                   static_cast<unsigned long long>(later.address), static_cast<int>(earlier.line)));
        }
        // The one that reaches furthest is what any later section must clear.
        if (!previous || b.end > previous->end) previous = &b;
    }
    return verdict;
}

}  // namespace

image_verdict check_image(const uint8_t* image, std::size_t size, std::size_t max_data_line) {
    section_spans sections;
    int32_t number = 1;
    std::size_t counted_to = 0;  // line ends before this are counted in `number`
    // Counts the line ends before `at`: CR LF is one, a lone CR or LF one each.
    const auto line_at = [&](std::size_t at) {
        for (; counted_to < at && counted_to < size; ++counted_to) {
            const uint8_t c = image[counted_to];
            const bool line_end = c == '\n' || (c == '\r' && (counted_to + 1 >= size || image[counted_to + 1] != '\n'));
            // Held at the largest count the outcome can carry.
            if (line_end && number < INT32_MAX) ++number;
        }
        return number;
    };
    try {
        for (std::size_t at = 0;;) {
            const image_line line = read_image_line(image, size, at);
            const int32_t here = line_at(at);
            switch (line.kind) {
            case image_line_kind::damaged:
                if (at >= size) return refused(image_check::damaged, here, "no closing \"q\" line");
                if (image[at] == 0) return refused(image_check::damaged, here, "a line that begins with a zero byte");
                if (!has_line_end(image, size, at))
                    return refused(image_check::damaged, here, "the image ends inside this line, before its line end");
                return refused(image_check::damaged, here, "a section line is \"@\" and 8 hexadecimal digits");
            case image_line_kind::closing: return check_sections(sections);
            case image_line_kind::data:
                if (line.length > max_data_line)
                    return refused(image_check::data_line_too_long, here, "a data line longer than %u characters",
                                   static_cast<unsigned>(max_data_line));
                if (!is_data(image + line.start, line.length))
                    return refused(image_check::damaged, here,
                                   "a data line is pairs of hexadecimal digits with blanks between them");
                if (const std::size_t bytes = data_bytes(image + line.start, line.length); bytes > 0) {
                    if (sections.empty())
                        return refused(image_check::damaged, here, "data before the first section line");
                    sections.back().end += bytes;
                }
                break;
            case image_line_kind::section:
                if (!is_address(image + line.start, line.length))
                    return refused(image_check::damaged, here, "a section line is \"@\" and 8 hexadecimal digits");
                {
                    const uint64_t address = address_of(image + line.start);
                    sections.push_back({address, address, here});
                }
                break;
            }
            at = line.next;
        }
    } catch (const std::bad_alloc&) {
        return refused(image_check::damaged, 0, "too many sections to check");
    }
}

}  // namespace dcaxis
