// The profile reader and its rules (include/dcaxis_profile.h): one table of
// good and bad profiles, each fault with its line and key, then the
// conversions, the limits and the arrived test on profiles of that table.
#include <dcaxis_profile.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Ownership of each profile in these tests goes to a unique_ptr with this deleter, so the profile
// is freed even when a failed ASSERT leaves the test early.
struct profile_deleter {
    void operator()(dcaxis_profile* profile) const { dcaxis_profile_free(profile); }
};
using profile_ptr = std::unique_ptr<dcaxis_profile, profile_deleter>;

// Reads the text from memory, with its length passed beside it. "site.toml" is only the label that
// the faults carry as their file. A text with faults still gives a profile, and the caller has to
// count the faults to tell good from bad.
profile_ptr parse(const std::string& text) {
    return profile_ptr(dcaxis_profile_parse(text.data(), text.size(), "site.toml"));
}

// The line, counted from 1, and the key must match exactly. The key is the dotted path of table
// and entry, and is empty for a syntax error, which belongs to no key.
struct expected_fault {
    uint32_t line;
    std::string key;
    std::string words;  // a part of the reason
};

// One row of the table. The name becomes part of the test's name, so it has to be unique and keep
// to letters, digits and underscores. The faults are listed in the order in which the reader
// reports them.
struct profile_case {
    const char* name;
    std::string text;
    std::vector<expected_fault> faults;  // none: a good profile
};

const std::string example = R"([axis]
name = "slit-x"
serial = 1234
unit = "mm"
counts_per_unit = 2000
offset = 0.0
limits = [-10.0, 50.0]
tolerance = 0.001
settle_time = 0.05

[fields]
position = "status.status3"
speed = "status.status4"
moving = "status.status1"
velocity = "move.setting1"
acceleration = "move.setting2"
deceleration = "move.setting3"
)";

const std::vector<profile_case> profile_table = {
    {"the_example_of_the_documentation", example, {}},
    {"an_empty_file_is_the_defaults", "", {}},
    {"whole_numbers_serve_where_decimals_may_go", "[axis]\ncounts_per_unit = -4\nlimits = [-100, 100]\n", {}},
    {"a_field_of_another_status_value", "[fields]\nposition = \"status.status6\"\n", {}},
    {"a_settings_field_of_another_group", "[fields]\nvelocity = \"home.setting1\"\n", {}},
    {"a_serial_with_its_upper_bit_set", "[axis]\nserial = 4294967295\n", {}},
    {"a_syntax_error", "[axis]\nunit = \"mm\"\ncounts_per_unit = = 3\n", {{3, "", "not TOML"}}},
    {"an_unclosed_string", "[axis]\n\nname = \"slit\n", {{3, "", "not TOML"}}},
    {"an_unknown_field", "[fields]\nposition = \"status.status9\"\n",
     {{2, "fields.position", "the status record has no field status9"}}},
    {"an_unknown_record", "[fields]\nspeed = \"stats.status4\"\n", {{2, "fields.speed", "no record is named stats"}}},
    {"a_field_without_its_record", "[fields]\nmoving = \"status1\"\n", {{2, "fields.moving", "no GROUP.FIELD"}}},
    {"a_position_outside_the_status", "[fields]\nposition = \"move.setting1\"\n",
     {{2, "fields.position", "a field of the status record"}}},
    {"a_position_in_a_value_that_is_always_0", "[fields]\nposition = \"status.reserved\"\n",
     {{2, "fields.position", "holds no value of its own"}}},
    {"a_velocity_that_cannot_be_written", "[fields]\nvelocity = \"status.status4\"\n",
     {{2, "fields.velocity", "settings field that is read and written"}}},
    {"an_unknown_meaning", "[fields]\nposition = \"status.status3\"\nheight = \"status.status5\"\n",
     {{3, "fields.height", "unknown meaning"}}},
    {"an_unknown_axis_key", "[axis]\nunits = \"mm\"\n", {{2, "axis.units", "unknown key"}}},
    {"an_unknown_table", "[motor]\nunit = \"mm\"\n", {{1, "motor", "unknown key"}}},
    {"an_axis_that_is_no_table", "axis = 3\n", {{1, "axis", "must be a table"}}},
    {"a_zero_scale", "[axis]\nunit = \"mm\"\ncounts_per_unit = 0\n", {{3, "axis.counts_per_unit", "0 is no scale"}}},
    {"a_scale_that_is_no_number", "[axis]\ncounts_per_unit = \"2000\"\n",
     {{2, "axis.counts_per_unit", "must be a number"}}},
    {"an_infinite_scale", "[axis]\ncounts_per_unit = inf\n", {{2, "axis.counts_per_unit", "finite"}}},
    {"reversed_limits", "[axis]\nlimits = [50.0, -10.0]\n", {{2, "axis.limits", "reversed: 50 is above -10"}}},
    {"limits_that_leave_no_room", "[axis]\nlimits = [5, 5]\n", {{2, "axis.limits", "the same"}}},
    {"limits_of_three_ends", "[axis]\nlimits = [1, 2, 3]\n", {{2, "axis.limits", "two numbers"}}},
    {"limits_that_are_texts", "[axis]\nlimits = [\"a\", 2]\n", {{2, "axis.limits", "must be a number"}}},
    {"limits_beyond_32_bit_counts", "[axis]\ncounts_per_unit = 1000000\nlimits = [-10, 10000]\n",
     {{3, "axis.limits", "10000 is 10000000000 counts, beyond what a 32-bit position reaches"}}},
    {"limits_beyond_32_bit_counts_by_the_offset_below_them",
     "[axis]\nlimits = [0, 10]\ncounts_per_unit = 1\noffset = -2147483640\n",
     {{2, "axis.limits", "beyond what a 32-bit position reaches"}}},
    {"a_negative_tolerance", "[axis]\ntolerance = -0.5\n", {{2, "axis.tolerance", "-0.5 is below 0"}}},
    {"a_negative_settle_time", "[axis]\nsettle_time = -1\n", {{2, "axis.settle_time", "below 0"}}},
    {"a_serial_with_decimals", "[axis]\nserial = 12.5\n", {{2, "axis.serial", "whole number"}}},
    {"a_serial_beyond_32_bits", "[axis]\nserial = 4294967296\n", {{2, "axis.serial", "beyond what a 32-bit"}}},
    {"a_unit_that_is_no_text", "[axis]\nunit = 3\n", {{2, "axis.unit", "must be a string"}}},
    {"every_fault_of_a_file_with_its_line",
     "[axis]\ncounts_per_unit = 0\nlimits = [3, 1]\n\n[fields]\nposition = \"status.nothing\"\nspeeed = \"status.status4\"\n",
     {{2, "axis.counts_per_unit", "0 is no scale"},
      {3, "axis.limits", "reversed"},
      {6, "fields.position", "no field nothing"},
      {7, "fields.speeed", "unknown meaning"}}},
};

// GoogleTest finds this by argument-dependent lookup and prints a failing row by its name; without
// it the parameter would appear as a dump of its bytes.
void PrintTo(const profile_case& c, std::ostream* out) { *out << c.name; }

class profile_table_case : public testing::TestWithParam<profile_case> {};

// Checks the number of faults first, then each fault by its position, then that the index behind
// the last gives null, and at last whether the profile can be used at all.
TEST_P(profile_table_case, is_read_with_each_fault_in_its_place) {
    const profile_case& c = GetParam();
    const profile_ptr profile = parse(c.text);
    ASSERT_TRUE(profile);
    // This has to be an ASSERT: the loop below uses one index for both lists. The lambda runs only
    // when the counts differ, and then lists each reported fault.
    ASSERT_EQ(dcaxis_profile_fault_count(profile.get()), c.faults.size()) << [&] {
        std::string all;
        for (uint32_t i = 0; i < dcaxis_profile_fault_count(profile.get()); ++i)
            all += std::string(dcaxis_profile_fault_at(profile.get(), i)->text) + "\n";
        return all;
    }();
    for (std::size_t i = 0; i < c.faults.size(); ++i) {
        const dcaxis_profile_fault* fault = dcaxis_profile_fault_at(profile.get(), static_cast<uint32_t>(i));
        ASSERT_NE(fault, nullptr);
        EXPECT_EQ(fault->line, c.faults[i].line) << fault->text;
        EXPECT_EQ(std::string(fault->key), c.faults[i].key) << fault->text;
        // Only a part of the reason is compared, so the wording around it may change without
        // touching the table.
        EXPECT_NE(std::string(fault->reason).find(c.faults[i].words), std::string::npos) << fault->text;
        EXPECT_STREQ(fault->file, "site.toml");
        // The one line a front end prints names the file, the line and the key.
        const std::string line_text = "site.toml:" + std::to_string(c.faults[i].line) + ": " +
                                      (c.faults[i].key.empty() ? "" : c.faults[i].key + ": ");
        // rfind with position 0 can match only at the start, which makes this a prefix test. For
        // reversed_limits the prefix is "site.toml:2: axis.limits: "; for a syntax error the key
        // and its colon drop out and "site.toml:3: " remains.
        EXPECT_EQ(std::string(fault->text).rfind(line_text, 0), 0u) << fault->text;
    }
    // One past the last fault gives null, not an error; for a good profile that is already index
    // 0.
    EXPECT_EQ(dcaxis_profile_fault_at(profile.get(), static_cast<uint32_t>(c.faults.size())), nullptr);
    int32_t counts = 0;
    // The null buffer with size 0 asks for the check alone, without a reason.
    const dcaxis_profile_check check = dcaxis_profile_target(profile.get(), 1.0, &counts, nullptr, 0);
    // A profile with faults moves nothing; a good one moves.
    EXPECT_EQ(check, c.faults.empty() ? DCAXIS_TARGET_OK : DCAXIS_TARGET_UNUSABLE_PROFILE);
}

// The generator turns the row's name into the test's name, so a single row can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(profiles, profile_table_case, testing::ValuesIn(profile_table),
                         [](const testing::TestParamInfo<profile_case>& info) { return std::string(info.param.name); });

TEST(profile, the_example_holds_every_value_it_gives) {
    const profile_ptr profile = parse(example);
    EXPECT_STREQ(dcaxis_profile_name(profile.get()), "slit-x");
    EXPECT_STREQ(dcaxis_profile_unit(profile.get()), "mm");
    uint32_t serial = 0;
    // The result says whether the profile gives a serial number; the number itself comes back
    // through the pointer.
    EXPECT_EQ(dcaxis_profile_serial(profile.get(), &serial), 1);
    EXPECT_EQ(serial, 1234u);
    EXPECT_EQ(dcaxis_profile_counts_per_unit(profile.get()), 2000.0);
    double low = 0, high = 0;
    ASSERT_EQ(dcaxis_profile_limits(profile.get(), &low, &high), 1);
    EXPECT_EQ(low, -10.0);
    EXPECT_EQ(high, 50.0);
    EXPECT_EQ(dcaxis_profile_tolerance(profile.get()), 0.001);
    EXPECT_EQ(dcaxis_profile_settle_time(profile.get()), 0.05);
    EXPECT_EQ(dcaxis_profile_decimals(profile.get()), 4u);  // one count is 0.0005 mm
    EXPECT_EQ(dcaxis_profile_origin_of(profile.get()), DCAXIS_PROFILE_PARSED);
}

// The profile names only the position and the velocity. The other four meanings must therefore
// resolve to their defaults, which shows that one entry under [fields] does not displace the rest.
TEST(profile, each_meaning_resolves_to_its_place_in_the_cores_table) {
    const profile_ptr profile = parse("[fields]\nposition = \"status.status6\"\nvelocity = \"home.setting2\"\n");
    const struct {
        dcaxis_profile_meaning meaning;
        dcaxis_group group;
        const char* field;
    } wanted[] = {
        {DCAXIS_MEANING_POSITION, DCAXIS_GROUP_STATUS, "status6"},
        {DCAXIS_MEANING_SPEED, DCAXIS_GROUP_STATUS, "status4"},
        {DCAXIS_MEANING_MOVING, DCAXIS_GROUP_STATUS, "status1"},
        {DCAXIS_MEANING_VELOCITY, DCAXIS_GROUP_HOME, "setting2"},
        {DCAXIS_MEANING_ACCELERATION, DCAXIS_GROUP_MOVE, "setting2"},
        {DCAXIS_MEANING_DECELERATION, DCAXIS_GROUP_MOVE, "setting3"},
    };
    for (const auto& w : wanted) {
        dcaxis_group group{};
        uint32_t index = 99;
        ASSERT_EQ(dcaxis_profile_field(profile.get(), w.meaning, &group, &index), 1);
        EXPECT_EQ(group, w.group) << dcaxis_profile_meaning_name(w.meaning);
        const dcaxis_group_info* info = dcaxis_group_describe(group);
        // The index is checked against the group's own field count before it is used to reach into
        // the fields array in the next step.
        ASSERT_LT(index, info->field_count);
        EXPECT_STREQ(info->fields[index].name, w.field) << dcaxis_profile_meaning_name(w.meaning);
    }
    // DCAXIS_MEANING_COUNT is no meaning, so the result is 0; the null outputs are accepted on
    // this path.
    EXPECT_EQ(dcaxis_profile_field(profile.get(), static_cast<dcaxis_profile_meaning>(DCAXIS_MEANING_COUNT), nullptr,
                                   nullptr),
              0);
}

// Writes a profile out, parses what was written and writes it again; both texts must be equal. The
// three inputs are a full profile, an empty one that consists of defaults, and a name with
// quotation marks, which must be escaped again on the way out.
TEST(profile, the_text_in_force_reads_back_as_the_same_profile) {
    for (const std::string& text : {example, std::string(), std::string("[axis]\nname = \"a \\\"b\\\"\"\n")}) {
        const profile_ptr first = parse(text);
        const std::string shown = dcaxis_profile_text(first.get());
        const profile_ptr again = parse(shown);
        EXPECT_EQ(dcaxis_profile_fault_count(again.get()), 0u) << shown;
        EXPECT_EQ(std::string(dcaxis_profile_text(again.get())), shown);
        EXPECT_EQ(std::string(dcaxis_profile_name(again.get())), dcaxis_profile_name(first.get()));
    }
    // The temporary profile is freed at the end of this statement. Copying into a std::string
    // takes the text while the profile still lives; a plain pointer could not be relied on in the
    // checks below.
    const std::string defaults = dcaxis_profile_text(profile_ptr(dcaxis_profile_defaults()).get());
    EXPECT_NE(defaults.find("position = \"status.status3\""), std::string::npos) << defaults;
    // The line feed in the searched text pins the whole value: 10 or 1.5 would not match.
    EXPECT_NE(defaults.find("counts_per_unit = 1\n"), std::string::npos) << defaults;
    // Without limits the text leaves the key out instead of writing some widest range.
    EXPECT_EQ(defaults.find("limits"), std::string::npos) << defaults;
}

// ---- the rules ---------------------------------------------------------------------------

struct target_case {
    // TOML text, parsed anew for each case.
    std::string profile;
    double units;
    dcaxis_profile_check check;
    int32_t counts;      // when OK
    std::string words;   // in the reason otherwise
};

TEST(profile_rules, targets_round_to_whole_counts_within_the_limits) {
    const std::string mm = "[axis]\nunit = \"mm\"\ncounts_per_unit = 2000\nlimits = [-10, 50]\n";
    // The negative scale turns the order of the ends round: -10 mm is (-10 - 5) * -2000 = 30000
    // counts, while 50 mm is -90000. Code that compares counts with the limits has to swap them.
    const std::string reversed = "[axis]\nunit = \"mm\"\ncounts_per_unit = -2000\noffset = 5\nlimits = [-10, 50]\n";
    const std::string between = "[axis]\ncounts_per_unit = 3\nlimits = [0, 10]\n";  // 10 is count 30, 0.1 is 0.3
    // An empty profile has scale 1, offset 0 and no limits, so only the range of a 32-bit count
    // bounds the target.
    const std::string bare = "";
    const target_case cases[] = {
        {mm, 12.5, DCAXIS_TARGET_OK, 25000, ""},
        {mm, 0.00024, DCAXIS_TARGET_OK, 0, ""},        // 0.48 counts
        {mm, 0.00025, DCAXIS_TARGET_OK, 1, ""},        // half a count rounds away from zero
        {mm, -0.00025, DCAXIS_TARGET_OK, -1, ""},
        {mm, 50.0, DCAXIS_TARGET_OK, 100000, ""},      // on the limit itself
        {mm, -10.0, DCAXIS_TARGET_OK, -20000, ""},
        {mm, 50.0001, DCAXIS_TARGET_BEYOND_LIMITS, 0, "50.0001 mm is outside the limits -10 to 50 mm"},
        {mm, -10.5, DCAXIS_TARGET_BEYOND_LIMITS, 0, "outside the limits"},
        {mm, NAN, DCAXIS_TARGET_NOT_A_NUMBER, 0, "no position"},
        {mm, INFINITY, DCAXIS_TARGET_NOT_A_NUMBER, 0, "no position"},
        {reversed, 0.0, DCAXIS_TARGET_OK, 10000, ""},  // (0 - 5) * -2000
        {reversed, 50.0, DCAXIS_TARGET_OK, -90000, ""},
        {reversed, 51.0, DCAXIS_TARGET_BEYOND_LIMITS, 0, "outside"},
        {between, 9.9, DCAXIS_TARGET_OK, 30, ""},      // 29.7 rounds to 30, the last count inside
        {between, 10.0, DCAXIS_TARGET_OK, 30, ""},
        {between, 0.1, DCAXIS_TARGET_OK, 0, ""},
        {bare, 2147483647.0, DCAXIS_TARGET_OK, 2147483647, ""},
        {bare, -2147483648.0, DCAXIS_TARGET_OK, INT32_MIN, ""},
        {bare, 2147483648.0, DCAXIS_TARGET_BEYOND_COUNTS, 0, "2147483648 counts, beyond what a 32-bit position"},
        {bare, -2147483649.0, DCAXIS_TARGET_BEYOND_COUNTS, 0, "beyond what a 32-bit position"},
    };
    for (const target_case& c : cases) {
        const profile_ptr profile = parse(c.profile);
        ASSERT_EQ(dcaxis_profile_fault_count(profile.get()), 0u);
        // No case expects -7, so it shows whether a refused call wrote to the output.
        int32_t counts = -7;
        char reason[160] = "untouched";
        const dcaxis_profile_check check = dcaxis_profile_target(profile.get(), c.units, &counts, reason, sizeof reason);
        EXPECT_EQ(check, c.check) << c.profile << c.units << ": " << reason;
        if (c.check == DCAXIS_TARGET_OK) {
            EXPECT_EQ(counts, c.counts) << c.profile << c.units;
        } else {
            EXPECT_EQ(counts, -7) << "a refused target leaves the counts";
            EXPECT_NE(std::string(reason).find(c.words), std::string::npos) << reason;
        }
    }
}

// The distance is scaled to an offset in counts and added to the start, and the end point is what
// gets checked. From 20000 (10 mm), 40.0005 mm is 80001 counts and ends at 100001, one count past
// the upper limit. From -30000 (-15 mm), 1 mm ends at -14 and is refused, while 6 mm ends at -9
// and is allowed. A move of 2e6 mm is 4e9 counts and reports the count range, although it breaks
// the limits too.
TEST(profile_rules, a_relative_move_is_checked_where_it_ends) {
    const profile_ptr profile = parse("[axis]\nunit = \"mm\"\ncounts_per_unit = 2000\nlimits = [-10, 50]\n");
    const struct {
        // The start is a position in counts, the distance is in the profile's unit.
        int32_t from;
        double by;
        dcaxis_profile_check check;
        int32_t offset, target;
    } cases[] = {
        {20000, -0.25, DCAXIS_TARGET_OK, -500, 19500},
        {20000, 40.0, DCAXIS_TARGET_OK, 80000, 100000},
        {20000, 40.0005, DCAXIS_TARGET_BEYOND_LIMITS, 0, 0},
        {-30000, 1.0, DCAXIS_TARGET_BEYOND_LIMITS, 0, 0},  // from outside, still outside
        {-30000, 6.0, DCAXIS_TARGET_OK, 12000, -18000},    // from outside back in
        {0, 2e6, DCAXIS_TARGET_BEYOND_COUNTS, 0, 0},
    };
    for (const auto& c : cases) {
        int32_t offset = -7, target = -7;
        char reason[200] = "";
        EXPECT_EQ(dcaxis_profile_relative_target(profile.get(), c.from, c.by, &offset, &target, reason, sizeof reason),
                  c.check)
            << c.from << " by " << c.by << ": " << reason;
        if (c.check == DCAXIS_TARGET_OK) {
            EXPECT_EQ(offset, c.offset);
            EXPECT_EQ(target, c.target);
        } else {
            EXPECT_EQ(offset, -7);
        }
    }
    char reason[200] = "";
    // The outputs may be null when only the reason is wanted. It names the end point first, then
    // the start and the distance it came from: 20000 / 2000 = 10, and 10 + 45 = 55.
    dcaxis_profile_relative_target(profile.get(), 20000, 45.0, nullptr, nullptr, reason, sizeof reason);
    EXPECT_STREQ(reason, "55 mm (10 mm by 45 mm) is outside the limits -10 to 50 mm");
    // A reason too long for its buffer is cut, still ended.
    char small[8];
    // Eight bytes hold seven characters and the terminating zero, so "55 mm (" is exactly what
    // fits.
    dcaxis_profile_relative_target(profile.get(), 20000, 45.0, nullptr, nullptr, small, sizeof small);
    EXPECT_STREQ(small, "55 mm (");
}

// The way back is counts / counts_per_unit + offset: 10000 / -2000 + 5 = 0 and -1000 / -2000 + 5 =
// 5.5. With the default scale of 1 even the lowest 32-bit count comes back exactly.
TEST(profile_rules, counts_read_back_in_the_unit) {
    const profile_ptr profile = parse("[axis]\ncounts_per_unit = -2000\noffset = 5\n");
    EXPECT_DOUBLE_EQ(dcaxis_profile_units(profile.get(), 10000), 0.0);
    EXPECT_DOUBLE_EQ(dcaxis_profile_units(profile.get(), -1000), 5.5);
    const profile_ptr defaults(dcaxis_profile_defaults());
    EXPECT_EQ(dcaxis_profile_units(defaults.get(), INT32_MIN), -2147483648.0);
}

// One reading of a move: its time, position and moving flag, and whether the
// move has arrived after it.
struct reading {
    // In seconds, as the caller supplies them; the arrived test gets its time from this value.
    double at;
    int32_t position;
    int32_t moving;
    // The expected result for this reading, given all readings before it.
    bool arrived;
};

TEST(profile_rules, a_move_arrives_within_the_tolerance_once_it_has_stood_for_the_settle_time) {
    const profile_ptr profile = parse("[axis]\ncounts_per_unit = 2000\ntolerance = 0.001\nsettle_time = 0.05\n");
    // The target is count 1000; the tolerance is 2 counts.
    const std::vector<reading> readings = {
        {0.00, 0, 1, false},     // far, moving
        {0.01, 997, 1, false},   // still outside the tolerance
        {0.02, 999, 1, false},   // within it, but moving
        {0.03, 999, 0, false},   // standing: the settle time begins
        {0.07, 999, 0, false},   // 0.04 s of it
        {0.075, 1002, 0, false}, // moved (within the tolerance): it begins again
        {0.10, 1002, 0, false},
        {0.125, 1002, 0, true},  // 0.05 s standing
        {0.13, 1003, 0, false},  // drifted out
    };
    // Starts zeroed and carries the wait from one reading to the next, so a single state serves
    // the whole sequence and the readings must be passed in order of time.
    dcaxis_profile_arrival state{};
    for (const reading& r : readings)
        EXPECT_EQ(dcaxis_profile_arrived(profile.get(), &state, 1000, r.position, r.moving, r.at), r.arrived ? 1 : 0)
            << "at " << r.at;
}

// The defaults leave no tolerance and no settle time: 299 is not 300, the right position with the
// moving flag set is not enough, and the first standing reading on the target arrives at once.
TEST(profile_rules, without_a_profile_a_move_arrives_on_its_target_when_it_stands) {
    const profile_ptr profile(dcaxis_profile_defaults());
    dcaxis_profile_arrival state{};
    EXPECT_EQ(dcaxis_profile_arrived(profile.get(), &state, 300, 299, 0, 0.0), 0);
    EXPECT_EQ(dcaxis_profile_arrived(profile.get(), &state, 300, 300, 1, 0.1), 0);
    EXPECT_EQ(dcaxis_profile_arrived(profile.get(), &state, 300, 300, 0, 0.2), 1);
    // A profile with faults never arrives.
    const profile_ptr broken = parse("[axis]\ncounts_per_unit = 0\n");
    // A fresh state, so that nothing of the arrival above carries over; the reading itself is on
    // target and standing, which leaves the fault as the only cause of the 0.
    dcaxis_profile_arrival other{};
    EXPECT_EQ(dcaxis_profile_arrived(broken.get(), &other, 300, 300, 0, 0.0), 0);
}

// ---- files -------------------------------------------------------------------------------

TEST(profile_files, a_missing_file_is_a_fault_of_the_file) {
    // A failed read still returns a profile, which reports the problem through the same fault list
    // as a bad text.
    const profile_ptr profile(dcaxis_profile_read("no-such-profile.toml"));
    ASSERT_EQ(dcaxis_profile_fault_count(profile.get()), 1u);
    const dcaxis_profile_fault* fault = dcaxis_profile_fault_at(profile.get(), 0);
    EXPECT_EQ(fault->line, 0u);
    EXPECT_STREQ(fault->file, "no-such-profile.toml");
    EXPECT_EQ(std::string(fault->text).rfind("no-such-profile.toml: cannot read the file", 0), 0u) << fault->text;
}

TEST(profile_files, a_file_given_is_read_with_its_path_in_each_fault) {
    const std::string path = testing::TempDir() + "profile_given.toml";
    std::ofstream(path) << "[axis]\nunit = \"mm\"\n\ncounts_per_unit = 0\n";
    bool asked = false;
    // Without captures the lambda converts to a plain function pointer; it reaches the flag
    // through the context pointer, which is the address of asked passed in the call below.
    const auto serial = [](void* context, uint32_t*) -> int32_t {
        *static_cast<bool*>(context) = true;
        return 0;
    };
    const profile_ptr profile(dcaxis_profile_choose(path.c_str(), serial, &asked));
    EXPECT_FALSE(asked) << "a file given needs no serial number";
    EXPECT_EQ(dcaxis_profile_origin_of(profile.get()), DCAXIS_PROFILE_GIVEN);
    ASSERT_EQ(dcaxis_profile_fault_count(profile.get()), 1u);
    // Pins the whole line and not just its start: path, line, key and reason, joined by colons.
    EXPECT_EQ(std::string(dcaxis_profile_fault_at(profile.get(), 0)->text), path + ":4: axis.counts_per_unit: " +
                                                                                  dcaxis_profile_fault_at(profile.get(), 0)->reason);
    std::remove(path.c_str());
}

}  // namespace
