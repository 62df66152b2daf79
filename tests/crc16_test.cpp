// The payload checksum, in the library and in the virtual controller: both
// must give the protocol's check values, or frames pinned elsewhere mean little.
#include <gtest/gtest.h>

#include <string>

#include "link/frames.h"
#include "sim/wire.h"

namespace {

struct crc_case {
    std::string data;
    uint16_t expected;
};

void PrintTo(const crc_case& c, std::ostream* out) { *out << c.data.size() << " bytes"; }

class crc16_values : public ::testing::TestWithParam<crc_case> {};

TEST_P(crc16_values, library_and_simulator_agree_with_the_check_value) {
    const auto& [data, expected] = GetParam();
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    EXPECT_EQ(dcaxis::crc16(bytes, static_cast<uint32_t>(data.size())), expected);
    EXPECT_EQ(dcaxis::sim::modbus_crc(bytes, data.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(check_values, crc16_values,
                         ::testing::Values(crc_case{"123456789", 0x4B37}, crc_case{"abc", 0x5749},
                                           crc_case{"", 0xFFFF},
                                           crc_case{std::string("\x2C\x01\x00\x00", 4), 0x7459},
                                           crc_case{std::string("\x01\x00\x00\x00\x02\x00\x00\x00", 8), 0x7F80}),
                         [](const auto& info) { return "case_" + std::to_string(info.index); });

}  // namespace
