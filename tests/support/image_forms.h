// Lines of a firmware image that TI-TXT allows and lines it does not, shared
// by the update tests (the library refuses an image holding a malformed line
// before it resets the controller) and the virtual boot loader's tests (which
// refuses the same line when it is sent): the two must agree line for line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace dcaxis::test {

struct image_form {
    const char* name;
    std::string line;  // a section line ("@" first) or a data line
    std::string held;  // what the controller keeps of the image built around it; empty: malformed
};
inline void PrintTo(const image_form& form, std::ostream* out) { *out << form.name; }

// The image an update sends around `form.line`: a section line is followed by
// one byte of data, a data line follows the section 0000C000.
inline std::string image_around(const image_form& form) {
    return form.line[0] == '@' ? form.line + "\n01\nq\n" : "@0000C000\n" + form.line + "\nq\n";
}

inline const std::vector<image_form>& image_forms() {
    using namespace std::string_literals;
    static const std::vector<image_form> forms = {
        {"address_with_a_letter_past_f", "@0000C0G0", ""},
        {"address_with_a_blank", "@0000 C00", ""},
        {"address_with_a_zero_byte", "@0000\0C00"s, ""},
        {"address_with_a_prefix", "@0x00C000", ""},
        {"data_that_is_no_hexadecimal", "ZZ ZZ", ""},
        {"data_with_a_zero_byte", "31\0 40"s, ""},
        {"data_with_an_odd_digit_at_the_end", "31 4", ""},
        {"data_of_a_single_digit", "3", ""},
        {"data_of_three_digits", "314 00", ""},
        {"data_pairs_without_a_blank", "3140", ""},
        {"data_pairs_apart_by_a_tab", "31\t40", ""},
        {"data_pairs_apart_by_a_comma", "31,40", ""},
        {"address_in_lower_case", "@0000c0ff", "0000C0FF:01"},
        {"data_in_lower_case", "3a 4f", "0000C000:3A4F"},
        {"data_with_a_trailing_blank", "31 40 ", "0000C000:3140"},
        {"data_with_a_leading_blank", " 31 40", "0000C000:3140"},
        {"data_pairs_apart_by_two_blanks", "31  40", "0000C000:3140"},
        {"data_of_blanks_only", "   ", "0000C000:"},
    };
    return forms;
}

}  // namespace dcaxis::test
