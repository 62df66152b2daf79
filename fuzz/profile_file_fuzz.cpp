// The profile reader takes files a person wrote, in any state: it must end,
// name each fault with the file it read, and give a usable profile only
// where its rules hold (its own text reads back the same, targets inside its
// limits land on counts inside them).
#include <dcaxis_profile.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so that AddressSanitizer sees any read past it.
    const std::string text(reinterpret_cast<const char*>(data), size);
    dcaxis_profile* profile = dcaxis_profile_parse(text.data(), text.size(), "fuzz.toml");
    if (!profile) std::abort();
    for (uint32_t i = 0; i < dcaxis_profile_fault_count(profile); ++i) {
        const dcaxis_profile_fault* fault = dcaxis_profile_fault_at(profile, i);
        if (!fault || std::strncmp(fault->text, "fuzz.toml", 9) != 0) std::abort();
    }
    if (dcaxis_profile_fault_count(profile) == 0) {
        const std::string shown = dcaxis_profile_text(profile);
        dcaxis_profile* again = dcaxis_profile_parse(shown.data(), shown.size(), "again.toml");
        if (dcaxis_profile_fault_count(again) != 0 || shown != dcaxis_profile_text(again)) std::abort();
        dcaxis_profile_free(again);
        double low = 0, high = 0;
        if (dcaxis_profile_limits(profile, &low, &high)) {
            for (const double units : {low, high, (low + high) / 2, low - 1, high + 1}) {
                int32_t counts = 0;
                if (dcaxis_profile_target(profile, units, &counts, nullptr, 0) != DCAXIS_TARGET_OK) {
                    if (units >= low && units <= high) std::abort();  // inside the limits: always a count
                    continue;
                }
                const double back = dcaxis_profile_units(profile, counts);
                const double count = 1 / std::fabs(dcaxis_profile_counts_per_unit(profile));
                if (back < low - count || back > high + count) std::abort();
            }
        }
        dcaxis_profile_arrival arrival{};
        dcaxis_profile_arrived(profile, &arrival, 0, 0, 0, 0.0);
    }
    dcaxis_profile_free(profile);
    return 0;
}
