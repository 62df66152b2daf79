// What the service-mode tests share: the fixed frames of the boot loader
// protocol, written out from its tables, and a firmware update from an image
// held in a buffer of exactly its own size, so that a read past its end is a
// heap overflow the sanitizer build reports.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dcaxis.h"
#include "tests/support/session.h"

namespace dcaxis::test {

inline constexpr const char* reset_frame = "00 F0 00 00";
inline constexpr const char* connect_frame = "34 12 00 00 AE 11";
inline constexpr const char* disconnect_frame = "21 43 00 00 FB CC";
inline constexpr const char* presence_frame = "31 67 00 00";

// Every frame the controller has received, as "34 12 00 00 AE 11" texts.
inline std::vector<std::string> frame_texts(controller_session& sim) {
    std::vector<std::string> out;
    for (const bytes& frame : sim.frames()) out.push_back(hex(frame));
    return out;
}

inline int32_t update_firmware(int32_t device, const std::string& image) {
    const auto copy = std::make_unique<char[]>(image.size());
    image.copy(copy.get(), image.size());
    return command_update_firmware(device, copy.get(), static_cast<int32_t>(image.size()));
}

}  // namespace dcaxis::test
