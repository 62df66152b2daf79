/*
 * Puts questions about one axis to the profile library through an owned handle and turns the
 * answers into text for a person. The profile is chosen either before a controller is opened or
 * with one at hand; both ways give the library a callback for the serial number, and a null result
 * becomes nullopt. Parsing a typed number needs no profile.
 */
#include "cli/core/axis_profile.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace dcaxis::cli {

axis_profile::axis_profile(dcaxis_profile* profile) : profile_(profile ? profile : dcaxis_profile_defaults()) {}

std::vector<std::string> axis_profile::faults() const {
    std::vector<std::string> lines;
    // The condition fetches fault i and ends the loop at the first null, so the number of faults
    // is never asked for.
    for (uint32_t i = 0; const dcaxis_profile_fault* fault = dcaxis_profile_fault_at(get(), i); ++i)
        lines.emplace_back(fault->text);
    return lines;
}

std::string axis_profile::origin_words() const {
    switch (dcaxis_profile_origin_of(get())) {
        case DCAXIS_PROFILE_GIVEN: return "given with --profile";
        case DCAXIS_PROFILE_ENVIRONMENT: return "named by DCAXIS_PROFILE";
        case DCAXIS_PROFILE_FOUND: {
            uint32_t serial = 0;
            dcaxis_profile_serial(get(), &serial);
            // Shown signed, as the controller's own value was before serial_of cast it: 0xFFFFFFFF
            // prints as -1.
            return "found by the controller's serial number " + std::to_string(static_cast<int32_t>(serial));
        }
        case DCAXIS_PROFILE_PARSED: return "given as text";
        case DCAXIS_PROFILE_DEFAULTS: break;
    }
    return "no profile: the defaults";
}

std::size_t axis_profile::value_index(dcaxis_profile_meaning meaning) const {
    uint32_t index = 0;
    dcaxis_profile_field(get(), meaning, nullptr, &index);
    return index;
}

dcaxis_group axis_profile::group_of(dcaxis_profile_meaning meaning) const {
    dcaxis_group group = DCAXIS_GROUP_STATUS;
    dcaxis_profile_field(get(), meaning, &group, nullptr);
    return group;
}

std::string axis_profile::position_text(int32_t counts) const {
    if (!from_file()) return std::to_string(counts);
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", static_cast<int>(dcaxis_profile_decimals(get())), units(counts));
    return std::string(text) + (unit().empty() ? "" : " " + unit());
}

namespace {

// The context is the controller that profile_for passes in. A non-zero return means there is no
// serial number, and *serial is then left unwritten.
int32_t serial_of(void* context, uint32_t* serial) {
    int32_t value = 0;
    if (dcaxis_read_group(static_cast<dcaxis_controller*>(context), DCAXIS_GROUP_SERIAL_NUMBER, &value, 1) !=
        DCAXIS_DONE)
        return 1;
    *serial = static_cast<uint32_t>(value);
    return 0;
}

// Asked for only when the search needs a controller's serial number.
int32_t not_yet(void*, uint32_t*) { return 1; }

}  // namespace

std::optional<axis_profile> profile_before_open(const std::string& path) {
    dcaxis_profile* profile = dcaxis_profile_choose(path.c_str(), not_yet, nullptr);
    if (!profile) return std::nullopt;
    return axis_profile(profile);
}

std::optional<axis_profile> profile_for(const std::string& path, dcaxis_controller* device) {
    dcaxis_profile* profile = dcaxis_profile_choose(path.c_str(), serial_of, device);
    if (!profile) return std::nullopt;
    return axis_profile(profile);
}

std::optional<double> parse_units(const std::string& text, std::string* reason) {
    const auto refuse = [&](const std::string& why) -> std::optional<double> {
        if (reason) *reason = why;
        return std::nullopt;
    };
    // strtod alone would also take "inf", "nan", "0x10" and leading spaces; this filter turns them
    // away first.
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos)
        return refuse("not a number (decimal: 12.5, -0.25)");
    // strtod leaves errno alone on success, so an old ERANGE would refuse a good number.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The filter lets "1.5.2" through, but strtod stops at ".2", short of the end.
    if (end != text.c_str() + text.size()) return refuse("not a number (decimal: 12.5, -0.25)");
    if (errno == ERANGE || !std::isfinite(value)) return refuse("too large a number");
    return value;
}

}  // namespace dcaxis::cli
