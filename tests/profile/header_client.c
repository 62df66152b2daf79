/* The profile header alone, as a C or C++ client includes it. */
#include <dcaxis_profile.h>

int main(void) {
    dcaxis_profile* profile = dcaxis_profile_defaults();
    int32_t counts = 0;
    dcaxis_profile_arrival arrival = {0, 0, 0.0};
    const int ok = dcaxis_profile_target(profile, 1.0, &counts, NULL, 0) == DCAXIS_TARGET_OK &&
                   dcaxis_profile_arrived(profile, &arrival, counts, counts, 0, 0.0);
    dcaxis_profile_free(profile);
    return ok ? 0 : 1;
}
