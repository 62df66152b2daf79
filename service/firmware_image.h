// Splitting a firmware image (TI-TXT text: "@" section lines, data lines, a
// closing "q" line) into the lines the boot loader is sent. The library does
// not decode the image: it finds the lines, classifies each by its first
// character and hands the characters over unchanged; the boot loader parses
// the addresses and the hexadecimal bytes itself. Before an update the whole
// image is checked for the form of TI-TXT, because the boot loader refuses a
// malformed line only once it has erased the firmware held.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dcaxis {

enum class image_line_kind {
    damaged,  // no line left, a line without terminator, a zero first byte, a section line not 9 long
    closing,  // starts with "q": the image ends here, whatever follows
    section,  // "@" and 8 address characters
    data,     // anything else, possibly empty; its length is not checked here
};

struct image_line {
    image_line_kind kind;
    std::size_t start;   // first character sent: after the "@" for a section
    std::size_t length;  // characters sent: 8 for a section, the whole line for data
    std::size_t next;    // where the following line starts; `size` when none is left
};

constexpr std::size_t section_line_length = 9;

// The line that starts at `at` in the `size` bytes of `image`. Reads no byte at
// or after `size`, and for a closing line nothing after its terminator. The
// first line starts at 0 even when that byte is a terminator (an empty data
// line); after every other line, any run of CR and LF is one separator.
image_line read_image_line(const uint8_t* image, std::size_t size, std::size_t at);

// Walks the whole image once as an update would send it, sending nothing:
// `whole` when every line up to the closing one has its form and its
// terminator inside `size` and the sections fit the controller's memory,
// else the first fault met, with its line and why. The form: a section's 8
// address characters are hexadecimal digits; a data line is pairs of
// hexadecimal digits, either case, with blanks (spaces) between the pairs
// and, if any, before the first and after the last; an empty line or one of
// blanks only carries nothing and passes. Bytes come only after a section
// line. The sections, each its address and the bytes of the data lines that
// follow it, lie within the 32-bit address space and overlap no other; no
// address opens two. The boot loader finds each of these faults too, but
// only after it has erased the firmware held.
enum class image_check { whole, damaged, data_line_too_long };
struct image_verdict {
    image_check check = image_check::whole;
    // The line of the fault as an editor counts it from 1 (a CR LF pair is
    // one line end, a blank line counts); 0 when whole.
    int32_t line = 0;
    char reason[96] = {};
};
image_verdict check_image(const uint8_t* image, std::size_t size, std::size_t max_data_line);

}  // namespace dcaxis
