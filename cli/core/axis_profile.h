// The profile in force for the tool and the panel: an owner of the profile
// library's object (include/dcaxis_profile.h) with the few questions they ask
// of it. The rules themselves are the library's.
#pragma once

#include <dcaxis_core.h>
#include <dcaxis_profile.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dcaxis::cli {

class axis_profile {
public:
    // Takes ownership of `profile` (null: the defaults).
    explicit axis_profile(dcaxis_profile* profile = nullptr);

    const dcaxis_profile* get() const { return profile_.get(); }
    // Every fault as its one line ("FILE:LINE: KEY: REASON"); empty for a usable profile.
    std::vector<std::string> faults() const;
    // A file describes the axis: positions are in its unit (else counts, as
    // without one).
    bool from_file() const { return dcaxis_profile_origin_of(get()) != DCAXIS_PROFILE_DEFAULTS; }
    std::string unit() const { return dcaxis_profile_unit(get()); }
    std::string name() const { return dcaxis_profile_name(get()); }
    // Where it came from, in words: "given with --profile", "found by serial 1234", ...
    std::string origin_words() const;

    // The index of a meaning's field among the values of its group.
    std::size_t value_index(dcaxis_profile_meaning meaning) const;
    dcaxis_group group_of(dcaxis_profile_meaning meaning) const;

    double units(int32_t counts) const { return dcaxis_profile_units(get(), counts); }
    // "12.5000 mm": as many decimals as one count needs, and the unit.
    std::string position_text(int32_t counts) const;

private:
    struct deleter {
        void operator()(dcaxis_profile* p) const { dcaxis_profile_free(p); }
    };
    std::unique_ptr<dcaxis_profile, deleter> profile_;
};

// The profile for `path` (--profile; empty: DCAXIS_PROFILE, else the search
// by serial) when it can be known before a controller is opened; nullopt when
// the search needs the controller's serial number.
std::optional<axis_profile> profile_before_open(const std::string& path);
// The profile for the open `device`, reading its serial number if the
// search needs it. nullopt when that read failed (the device's last outcome
// says why).
std::optional<axis_profile> profile_for(const std::string& path, dcaxis_controller* device);

// A number in the unit as a person types it: decimal, with a sign, a point
// and an exponent ("12.5", "-0.25", "1e-3"). nullopt, with the reason, otherwise.
std::optional<double> parse_units(const std::string& text, std::string* reason = nullptr);

}  // namespace dcaxis::cli
