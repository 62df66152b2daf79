// The record tables the core exports are the ones it converts with: a value
// written through a field's described width and signedness reads back as
// that width and signedness say.
#include <cstring>
#include <string>
#include <vector>

#include "tests/core/core_fixture.h"

namespace dcaxis::test {
namespace {

// What a field of `width` bytes holds of `value` when read back.
int32_t as_the_wire_keeps(const dcaxis_field_info& field, int32_t value) {
    // Taken as unsigned so that the masks below work on the bare bit pattern, negative values
    // included.
    const auto bits = static_cast<uint32_t>(value);
    // Only the low bytes survive, and the sign decides how they widen again. Of 0x89ABCDEF, one
    // byte keeps 0xEF, read as 239 or, signed, as -17; two bytes keep 0xCDEF, read as 52719 or
    // -12817. A four-byte field gives back all the bits.
    switch (field.width) {
    case 1: return field.is_signed ? static_cast<int8_t>(bits) : static_cast<int32_t>(bits & 0xFFu);
    case 2: return field.is_signed ? static_cast<int16_t>(bits) : static_cast<int32_t>(bits & 0xFFFFu);
    default: return value;
    }
}

using record_tables = core_test;

TEST_F(record_tables, every_settings_group_round_trips_as_its_table_says) {
    // Sync is left out: its flag rule and packed byte are conversions of their own.
    const dcaxis_group groups[] = {DCAXIS_GROUP_CALIBRATION, DCAXIS_GROUP_PWM,    DCAXIS_GROUP_FEEDBACK,
                                   DCAXIS_GROUP_MOVE,        DCAXIS_GROUP_ENGINE, DCAXIS_GROUP_SECURE,
                                   DCAXIS_GROUP_EDGES,       DCAXIS_GROUP_PID,    DCAXIS_GROUP_HOME};
    for (dcaxis_group group : groups) {
        const dcaxis_group_info* info = dcaxis_group_describe(group);
        ASSERT_NE(info, nullptr);
        std::vector<int32_t> written(info->field_count), read(info->field_count, 0);
        // Each field gets a value of its own: 0x89ABCDEF, 0x89ABBCDE, 0x89ABABCD and so on. The
        // low bytes differ too (EF, DE, CD), so swapped neighbours are noticed even at a width of
        // one. The first seven have their top bit set, which makes a wrong signedness show in a
        // one-byte field.
        for (uint32_t i = 0; i < info->field_count; ++i) written[i] = static_cast<int32_t>(0x89ABCDEFu - 0x1111u * i);
        ASSERT_EQ(dcaxis_write_group(controller, group, written.data(), info->field_count), DCAXIS_DONE) << info->name;
        // The comparison rests on the virtual controller keeping what was just written to it.
        ASSERT_EQ(dcaxis_read_group(controller, group, read.data(), info->field_count), DCAXIS_DONE) << info->name;
        for (uint32_t i = 0; i < info->field_count; ++i)
            EXPECT_EQ(read[i], as_the_wire_keeps(info->fields[i], written[i])) << info->name << " " << info->fields[i].name;
    }
}

TEST(record_tables_as_data, name_the_records_fields_as_the_header_does) {
    struct {
        dcaxis_group group;
        const char* name;
        const char* get_code;
        const char* set_code;
        uint32_t payload, fields;
        // An index into the group's fields, which need not follow the order of the payload: in
        // status, field 3 lies at offset 2 while field 2 lies at offset 14. An empty code above
        // means that the group has no request in that direction, and a width of 0, as for sync's
        // setting4, that the field is not a plain run of bytes.
        uint32_t field;
        const char* field_name;
        uint32_t offset, width;
        int32_t is_signed;
    } const cases[] = {
        {DCAXIS_GROUP_STATUS, "status", "gets", "", 18, 9, 3, "status3", 2, 4, 0},
        {DCAXIS_GROUP_STATUS, "status", "gets", "", 18, 9, 2, "status2", 14, 2, 0},
        {DCAXIS_GROUP_ENGINE, "engine", "geng", "seng", 13, 7, 6, "setting7", 11, 1, 1},
        {DCAXIS_GROUP_CALIBRATION, "calibration", "gcal", "scal", 80, 12, 6, "coeffs_b[0]", 40, 2, 1},
        {DCAXIS_GROUP_ANALOG, "analog", "rdan", "", 48, 20, 8, "value9", 20, 2, 0},
        {DCAXIS_GROUP_SYNC, "sync", "gsyn", "ssyn", 7, 6, 3, "setting4", 0, 0, 0},
        {DCAXIS_GROUP_SERIAL_SETTING, "serial_setting", "", "sser", 8, 2, 1, "serial2", 4, 4, 0},
    };
    for (const auto& c : cases) {
        const dcaxis_group_info* info = dcaxis_group_describe(c.group);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->name, c.name);
        EXPECT_STREQ(info->get_code, c.get_code);
        EXPECT_STREQ(info->set_code, c.set_code);
        EXPECT_EQ(info->payload_length, c.payload) << c.name;
        // Asserted, not just expected, because the next line indexes the table, and a shorter one
        // would be read past its end.
        ASSERT_EQ(info->field_count, c.fields) << c.name;
        const dcaxis_field_info& f = info->fields[c.field];
        EXPECT_STREQ(f.name, c.field_name);
        EXPECT_EQ(f.offset, c.offset) << c.field_name;
        EXPECT_EQ(f.width, c.width) << c.field_name;
        EXPECT_EQ(f.is_signed, c.is_signed) << c.field_name;
    }
    // The count is the first value past the groups. Null is the answer for a group that does not
    // exist, so a caller has to check the pointer before using it.
    EXPECT_EQ(dcaxis_group_describe(static_cast<dcaxis_group>(DCAXIS_GROUP_COUNT)), nullptr);
}

}  // namespace
}  // namespace dcaxis::test
