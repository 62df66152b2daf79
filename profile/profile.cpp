// dcaxis profiles (include/dcaxis_profile.h): the one reader of profile
// files and the rules every front end follows with them.
#include <dcaxis_profile.h>

// These macros have to stand before the toml++ include to take effect. With exceptions off,
// toml::parse hands back a result that is tested for failure, which parsed() relies on to turn a
// syntax error into a fault.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_WINDOWS_COMPAT 0
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

// The ends of a signed 32-bit position, held as doubles. Both are exact in a double, so a computed
// count can be compared with them before it is cast; casting a double that int32_t cannot hold is
// undefined.
constexpr double lowest_count = -2147483648.0;
constexpr double highest_count = 2147483647.0;
// A profile is a few lines; a file much larger is not one.
constexpr std::uintmax_t largest_file = 1 << 20;

// One row for each thing a front end may want from the controller. The row number is the
// dcaxis_profile_meaning value and also the index into dcaxis_profile::fields, so the rows must
// stay in the order of that enum.
struct meaning_entry {
    const char* key;
    // Written as GROUP.FIELD and looked up by name in set_defaults, so a field renamed in the
    // core's tables has to be renamed here too. Fault texts also quote it as the example to
    // follow.
    const char* default_field;
    bool status;  // a field of the status record; else a settings field that is read and written
};
constexpr std::array<meaning_entry, DCAXIS_MEANING_COUNT> meanings{{
    {"position", "status.status3", true},
    {"speed", "status.status4", true},
    {"moving", "status.status1", true},
    {"velocity", "move.setting1", false},
    {"acceleration", "move.setting2", false},
    {"deceleration", "move.setting3", false},
}};

// Where a meaning is read from: a record group and the index of a field in that group's
// description. The text is kept beside them so that render_text can print the choice as it was
// written.
struct field_choice {
    dcaxis_group group = DCAXIS_GROUP_STATUS;
    uint32_t value_index = 0;
    std::string text;  // "status.status3"
};

// A fault's texts, kept where the C struct's pointers stay valid.
struct fault_texts {
    // The short strings may lie inside the std::string objects themselves, so a c_str() pointer
    // lasts no longer than the string stays in place. That is why these are held on the heap and
    // not moved once pointed into.
    std::string file, key, reason, text;
};

}  // namespace

// A profile as the front ends see it. It begins with values that work without a file, and the
// reader replaces those it accepts. A profile with faults still exists and can be shown, but
// usable() turns it down for moves.
struct dcaxis_profile {
    dcaxis_profile_origin origin = DCAXIS_PROFILE_DEFAULTS;
    std::string source;
    std::string name;
    std::string unit;
    // Kept as 32 unsigned bits, so -1 and 4294967295 in a file are the same serial. Empty means
    // the profile names no controller, and the search by serial passes it over.
    std::optional<uint32_t> serial;
    // Counts for one unit; negative turns the direction round. It is never 0, because the reader
    // refuses that value and dcaxis_profile_units divides by it.
    double counts_per_unit = 1.0;
    // The unit position of count 0: units = counts / counts_per_unit + offset.
    double offset = 0.0;
    // Low and high in the unit, not in counts, with low below high. Empty means the 32-bit count
    // range is the one bound on a target.
    std::optional<std::pair<double, double>> limits;
    // In the unit, and not below 0; dcaxis_profile_arrived turns it into counts.
    double tolerance = 0.0;
    // Seconds, from 0 to 3600.
    double settle_time = 0.0;
    std::array<field_choice, DCAXIS_MEANING_COUNT> fields;
    std::string text;

    // Owns the strings that the entries of faults point into. The vector may grow and move its
    // unique_ptrs, but the strings they own do not move. It must live as long as faults does.
    std::vector<std::unique_ptr<fault_texts>> fault_storage;
    // Sorted by line and column once parsing ends, so front() is the earliest fault;
    // dcaxis_profile_choose depends on that. Sorting moves the pointers about and leaves the
    // strings alone.
    std::vector<dcaxis_profile_fault> faults;

    void add_fault(uint32_t line, uint32_t column, std::string key, std::string reason) {
        auto texts = std::make_unique<fault_texts>();
        texts->file = source;
        texts->key = std::move(key);
        texts->reason = std::move(reason);
        texts->text = source + (line ? ":" + std::to_string(line) : "") + ": " +
                      (texts->key.empty() ? "" : texts->key + ": ") + texts->reason;
        // The pointers are taken after the last change to the four strings. Moving the unique_ptr
        // into fault_storage afterwards hands over ownership and leaves the strings where they
        // are.
        faults.push_back(dcaxis_profile_fault{texts->file.c_str(), line, column, texts->key.c_str(),
                                              texts->reason.c_str(), texts->text.c_str()});
        fault_storage.push_back(std::move(texts));
    }
};

namespace {

// The shortest text that reads back as the same double: "60", "0.001", "-1e+30".
std::string number_text(double value) {
    char text[64];
    // std::to_chars writes no terminating zero, so the end it returns sets the string's length. It
    // also ignores the locale, which keeps the decimal point a point, as TOML needs.
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// Counts are whole: "10000000000", never "1e+10".
std::string counts_text(double counts) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", counts);
    return text;
}

// Quotes a text as a TOML basic string, so that what render_text writes can be parsed again. Bytes
// from 0x80 up pass unchanged, which keeps UTF-8 whole.
std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
        // being below 0x20. The unsigned value keeps it out of the escapes.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A value computed in floating point a hair off a whole count is that count:
// a limit at 50 mm of 2000 counts each is count 100000, not 99999.99999999999.
double snapped(double counts) {
    // The margin is one part in 1e9 of the count, and at least 1e-9 of a count. At 100000 counts
    // that is 0.0001, so 99999.99999999999 becomes 100000 while 99999.5 stays as it is.
    const double whole = std::round(counts);
    return std::fabs(counts - whole) <= 1e-9 * std::max(1.0, std::fabs(counts)) ? whole : counts;
}

// Fills the choice for each meaning from the core's own tables, by name. It has to run before the
// reader, which replaces just the choices a file makes and leaves the others as set here.
void set_defaults(dcaxis_profile& profile) {
    for (std::size_t m = 0; m < meanings.size(); ++m) {
        const std::string_view text = meanings[m].default_field;
        const std::string_view group_name = text.substr(0, text.find('.'));
        const std::string_view field_name = text.substr(text.find('.') + 1);
        for (int g = 0; g < DCAXIS_GROUP_COUNT; ++g) {
            const dcaxis_group_info* info = dcaxis_group_describe(static_cast<dcaxis_group>(g));
            // A comparison with a string_view, so it is the characters that are compared and not
            // the pointers.
            if (!info || info->name != group_name) continue;
            for (uint32_t f = 0; f < info->field_count; ++f)
                if (info->fields[f].name == field_name)
                    profile.fields[m] = field_choice{static_cast<dcaxis_group>(g), f, std::string(text)};
        }
    }
}

// Brings its own leading space, so a number can be followed by it directly: "5 mm" with a unit,
// "5" without.
std::string unit_suffix(const dcaxis_profile& profile) { return profile.unit.empty() ? "" : " " + profile.unit; }

// The whole counts inside the limits: [first, last].
std::pair<double, double> counts_inside(const dcaxis_profile& profile) {
    // Call this with limits set. Snapping comes before the rounding inward, or an end at
    // 99999.99999999999 would lose a count. Limits of 0.3 to 10 at 2 counts per unit are 0.6 and
    // 20, so [1, 20]; at -2 they are -0.6 and -20, so [-20, -1], which is why the ends are put in
    // order first.
    const double a = snapped((profile.limits->first - profile.offset) * profile.counts_per_unit);
    const double b = snapped((profile.limits->second - profile.offset) * profile.counts_per_unit);
    return {std::ceil(std::min(a, b)), std::floor(std::max(a, b))};
}

// Dereferences the limits, so the caller must have checked that they are set.
std::string limits_text(const dcaxis_profile& profile) {
    return "the limits " + number_text(profile.limits->first) + " to " + number_text(profile.limits->second) +
           unit_suffix(profile);
}

// Copies a reason into the caller's buffer, cut to fit and ended with a zero. A null buffer or a
// size of 0 means the caller wants no text; returning early also keeps size - 1 from wrapping
// round.
void put_reason(char* reason, std::size_t size, const std::string& text) {
    if (!reason || size == 0) return;
    const std::size_t length = std::min(size - 1, text.size());
    std::memcpy(reason, text.data(), length);
    reason[length] = '\0';
}

// ---- reading ---------------------------------------------------------------------------------

uint32_t line_of(const toml::node& node) { return node.source().begin.line; }
uint32_t column_of(const toml::node& node) { return node.source().begin.column; }

// TOML keeps integers and floats apart, so both are tried: offset = 5 and offset = 5.0 mean the
// same. A string or a boolean gives nothing, and the caller makes that a fault.
std::optional<double> number_of(const toml::node& node) {
    if (const auto* integer = node.as_integer()) return static_cast<double>(integer->get());
    if (const auto* floating = node.as_floating_point()) return floating->get();
    return std::nullopt;
}

// Carries a parsed TOML document into a profile. A bad value is recorded as a fault and reading
// goes on, so one pass reports the faults of the whole file; the value it would have set keeps its
// default.
class reader {
public:
    explicit reader(dcaxis_profile& profile) : profile_(profile) {}

    void read(const toml::table& document) {
        for (const auto& [key, node] : document) {
            const std::string name(key.str());
            if (name == "axis" || name == "fields") {
                if (!node.is_table()) {
                    fault(key, name, "must be a table ([" + name + "])");
                } else if (name == "axis") {
                    read_axis(*node.as_table());
                } else {
                    read_fields(*node.as_table());
                }
            } else {
                fault(key, name, "unknown key: a profile has the tables [axis] and [fields]");
            }
        }
        // This waits until both tables are read. toml++ walks keys in name order, so limits comes
        // before offset, and a check made in read_limits would still work with the default offset
        // of 0.
        check_limits_reach();
    }

private:
    // Points at the key, for names that are unknown or should be tables. The overload below points
    // at the value, for values that are wrong.
    void fault(const toml::key& key, const std::string& path, std::string reason) {
        profile_.add_fault(key.source().begin.line, key.source().begin.column, path, std::move(reason));
    }
    void fault(const toml::node& node, const std::string& path, std::string reason) {
        profile_.add_fault(line_of(node), column_of(node), path, std::move(reason));
    }

    // TOML allows inf and nan as floats, so being a number is not enough. An empty result means
    // the fault is already recorded and the caller just leaves its field alone.
    std::optional<double> finite_number(const toml::node& node, const std::string& path) {
        const auto value = number_of(node);
        if (!value) {
            fault(node, path, "must be a number");
            return std::nullopt;
        }
        if (!std::isfinite(*value)) {
            fault(node, path, "must be a finite number, not " + number_text(*value));
            return std::nullopt;
        }
        return value;
    }

    // Like finite_number, records its own fault before it returns nothing.
    std::optional<std::string> text(const toml::node& node, const std::string& path) {
        if (const auto* value = node.as_string()) return value->get();
        fault(node, path, "must be a string");
        return std::nullopt;
    }

    void read_axis(const toml::table& axis) {
        for (const auto& [key, node] : axis) {
            const std::string name(key.str());
            const std::string path = "axis." + name;
            if (name == "name") {
                if (auto value = text(node, path)) profile_.name = *value;
            } else if (name == "unit") {
                if (auto value = text(node, path)) profile_.unit = *value;
            } else if (name == "serial") {
                // Asks for a TOML integer and not for a number, so 12.0 is refused: a serial is
                // compared bit for bit.
                const auto* integer = node.as_integer();
                if (!integer) {
                    fault(node, path, "must be a whole number (the controller's serial number)");
                } else if (integer->get() < -2147483648LL || integer->get() > 4294967295LL) {
                    fault(node, path, std::to_string(integer->get()) +
                                          " is beyond what a 32-bit serial number holds (-2147483648 to 4294967295)");
                } else {
                    // The cast wraps a negative number round by 2^32: -2 is stored as 4294967294.
                    // The range test above has made sure that the value fits in 32 bits either as
                    // signed or as unsigned.
                    profile_.serial = static_cast<uint32_t>(integer->get());
                }
            } else if (name == "counts_per_unit") {
                if (auto value = finite_number(node, path)) {
                    // A scale of 0 would put every position on the same count, and
                    // dcaxis_profile_units would divide by it.
                    if (*value == 0) {
                        fault(node, path, "0 is no scale: one unit must be some counts (a negative number turns the direction round)");
                    } else {
                        profile_.counts_per_unit = *value;
                    }
                }
            } else if (name == "offset") {
                if (auto value = finite_number(node, path)) profile_.offset = *value;
            } else if (name == "limits") {
                read_limits(node, path);
            } else if (name == "tolerance" || name == "settle_time") {
                // Both are amounts and share the test against negative values; the upper bound is
                // for settle_time alone. Exactly 3600 is still accepted.
                if (auto value = finite_number(node, path)) {
                    if (*value < 0) {
                        fault(node, path, number_text(*value) + " is below 0");
                    } else if (name == "settle_time" && *value > 3600) {
                        fault(node, path, number_text(*value) + " s is more than an hour");
                    } else {
                        (name == "tolerance" ? profile_.tolerance : profile_.settle_time) = *value;
                    }
                }
            } else {
                fault(key, path,
                      "unknown key: [axis] has name, serial, unit, counts_per_unit, offset, limits, tolerance, "
                      "settle_time");
            }
        }
    }

    // Checks the shape and the order of the ends here. Whether they can be reached in counts is
    // left to check_limits_reach.
    void read_limits(const toml::node& node, const std::string& path) {
        const auto* ends = node.as_array();
        if (!ends || ends->size() != 2) {
            fault(node, path, "must be two numbers [low, high], in the unit");
            return;
        }
        // Both ends are looked at before giving up, so [inf, "x"] reports two faults and not one.
        const auto low = finite_number(*ends->get(0), path);
        const auto high = finite_number(*ends->get(1), path);
        if (!low || !high) return;
        if (*low >= *high) {
            fault(node, path,
                  *low == *high ? "the two ends are the same (" + number_text(*low) + "): no position is left"
                                : "the limits are reversed: " + number_text(*low) + " is above " + number_text(*high));
            return;
        }
        profile_.limits = std::make_pair(*low, *high);
        // Remembered for check_limits_reach, which runs when this node is no longer at hand and
        // still has to name the place in the file.
        limits_line_ = line_of(node);
        limits_column_ = column_of(node);
    }

    // Once the scale and the offset are known, whatever their order in the file.
    void check_limits_reach() {
        if (!profile_.limits) return;
        // The list holds copies of the two ends, so resetting the limits inside the loop does not
        // disturb it.
        for (const double end : {profile_.limits->first, profile_.limits->second}) {
            const double counts = snapped((end - profile_.offset) * profile_.counts_per_unit);
            if (counts < lowest_count || counts > highest_count) {
                profile_.add_fault(limits_line_, limits_column_, "axis.limits",
                                   number_text(end) + unit_suffix(profile_) + " is " + counts_text(counts) +
                                       " counts, beyond what a 32-bit position reaches (-2147483648 to 2147483647)");
                // Dropped so that render_text does not print limits that are not in use. The
                // return leaves it at one fault even if both ends are out of reach.
                profile_.limits.reset();
                return;
            }
        }
    }

    void read_fields(const toml::table& fields) {
        for (const auto& [key, node] : fields) {
            const std::string name(key.str());
            const std::string path = "fields." + name;
            // The position found in meanings is also the index of the choice in profile_.fields.
            const auto meaning = std::find_if(meanings.begin(), meanings.end(),
                                              [&](const meaning_entry& m) { return name == m.key; });
            if (meaning == meanings.end()) {
                fault(key, path,
                      "unknown meaning: [fields] has position, speed, moving, velocity, acceleration, deceleration");
                continue;
            }
            const auto value = text(node, path);
            if (!value) continue;
            // When resolve returns nothing it has recorded why, and the default choice from
            // set_defaults stays.
            if (auto choice = resolve(*value, *meaning, node, path))
                profile_.fields[static_cast<std::size_t>(meaning - meanings.begin())] = std::move(*choice);
        }
    }

    // "group.field" against the core's record tables.
    std::optional<field_choice> resolve(const std::string& text, const meaning_entry& meaning, const toml::node& node,
                                        const std::string& path) {
        // Splits at the first dot, so whatever follows it, further dots included, is looked up as
        // the field name.
        const std::size_t dot = text.find('.');
        if (dot == std::string::npos) {
            fault(node, path, "\"" + text + "\" is no GROUP.FIELD (such as \"" + meaning.default_field + "\")");
            return std::nullopt;
        }
        const std::string group_name = text.substr(0, dot);
        const std::string field_name = text.substr(dot + 1);
        for (int g = 0; g < DCAXIS_GROUP_COUNT; ++g) {
            const dcaxis_group_info* info = dcaxis_group_describe(static_cast<dcaxis_group>(g));
            if (!info || group_name != info->name) continue;
            // Collects the field names passed on the way. If none matches, the loop has been
            // through them all and the fault can list what the record has.
            std::string known;
            for (uint32_t f = 0; f < info->field_count; ++f) {
                if (field_name == info->fields[f].name) {
                    // An empty code marks a record that cannot be read, or cannot be written. A
                    // settings meaning needs both.
                    const bool readable_and_written = *info->get_code != '\0' && *info->set_code != '\0';
                    // The group and the field exist at this point; what is left is whether they
                    // suit the meaning. Position, speed and moving must come from the status
                    // record, the other three from a record that is both read and written.
                    if (meaning.status && g != DCAXIS_GROUP_STATUS) {
                        fault(node, path, std::string(meaning.key) + " is a field of the status record (such as \"" +
                                              meaning.default_field + "\"), not of " + group_name);
                        return std::nullopt;
                    }
                    if (meaning.status && info->fields[f].width == 0) {
                        fault(node, path, "status." + field_name + " holds no value of its own");
                        return std::nullopt;
                    }
                    if (!meaning.status && !readable_and_written) {
                        fault(node, path, std::string(meaning.key) +
                                              " is a settings field that is read and written (such as \"" +
                                              meaning.default_field + "\"); " + group_name + " is not one");
                        return std::nullopt;
                    }
                    return field_choice{static_cast<dcaxis_group>(g), f, text};
                }
                known += std::string(known.empty() ? "" : ", ") + info->fields[f].name;
            }
            // Reached when the record was found but not the field. The fault below the loop is for
            // a record name that matched nothing.
            fault(node, path, "the " + group_name + " record has no field " + field_name + " (it has " + known + ")");
            return std::nullopt;
        }
        fault(node, path, "no record is named " + group_name);
        return std::nullopt;
    }

    // A reference, so the profile must outlive the reader; parsed() uses the reader as a temporary
    // for one call.
    dcaxis_profile& profile_;
    uint32_t limits_line_ = 0;
    uint32_t limits_column_ = 0;
};

// Writes the values in use as a profile, defaults included. Call it after the last change to them,
// since dcaxis_profile_text hands out this string without building it again. Name, unit, serial
// and limits are left out when they are not set.
void render_text(dcaxis_profile& profile) {
    std::string out = "[axis]\n";
    if (!profile.name.empty()) out += "name = " + toml_string(profile.name) + "\n";
    // Printed as unsigned, so a file's serial of -1 comes out as 4294967295, which the reader
    // takes back as the same bits.
    if (profile.serial) out += "serial = " + std::to_string(*profile.serial) + "\n";
    if (!profile.unit.empty()) out += "unit = " + toml_string(profile.unit) + "\n";
    out += "counts_per_unit = " + number_text(profile.counts_per_unit) + "\n";
    out += "offset = " + number_text(profile.offset) + "\n";
    if (profile.limits)
        out += "limits = [" + number_text(profile.limits->first) + ", " + number_text(profile.limits->second) + "]\n";
    out += "tolerance = " + number_text(profile.tolerance) + "\n";
    out += "settle_time = " + number_text(profile.settle_time) + "\n\n[fields]\n";
    for (std::size_t m = 0; m < meanings.size(); ++m)
        out += std::string(meanings[m].key) + " = " + toml_string(profile.fields[m].text) + "\n";
    profile.text = std::move(out);
}

// Returns null when the profile cannot be allocated. Text that is wrong still gives a profile,
// with faults, so the caller has something to show.
dcaxis_profile* parsed(std::string_view text, std::string source, dcaxis_profile_origin origin) {
    auto* profile = new (std::nothrow) dcaxis_profile;
    if (!profile) return nullptr;
    profile->origin = origin;
    profile->source = std::move(source);
    // Before parsing, so that after a syntax error the profile still holds a full set of defaults.
    set_defaults(*profile);
    toml::parse_result result = toml::parse(text, profile->source);
    if (!result) {
        const toml::parse_error& error = result.error();
        // The key is empty because a syntax error belongs to no key. The words "not TOML" are
        // matched in dcaxis_profile_choose, so change them in both places.
        profile->add_fault(error.source().begin.line, error.source().begin.column, "",
                           "not TOML: " + std::string(error.description()));
    } else {
        reader(*profile).read(result.table());
    }
    // In the file's order: a table's keys are walked in the order of their names.
    std::stable_sort(profile->faults.begin(), profile->faults.end(),
                     [](const dcaxis_profile_fault& a, const dcaxis_profile_fault& b) {
                         return a.line != b.line ? a.line < b.line : a.column < b.column;
                     });
    render_text(*profile);
    return profile;
}

// The file's text, or a profile with the fault of why it cannot be read.
dcaxis_profile* read_file(const std::string& path, dcaxis_profile_origin origin) {
    std::error_code error;
    // The form with an error_code does not throw for a missing file; the error becomes the fault's
    // text. The size is tested before any of the file is read into memory.
    const auto size = std::filesystem::file_size(path, error);
    std::string why;
    if (error) {
        why = "cannot read the file: " + error.message();
    } else if (size > largest_file) {
        why = "the file is " + std::to_string(size) + " bytes, too large for a profile";
    }
    std::string text;
    if (why.empty()) {
        std::ifstream file(path, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        // The buffer iterators do not touch the stream's state, so what shows here is a failed
        // open, as for a file that has a size but may not be read.
        if (!file && !file.eof()) why = "cannot read the file";
    }
    if (!why.empty()) {
        auto* profile = new (std::nothrow) dcaxis_profile;
        if (!profile) return nullptr;
        profile->origin = origin;
        profile->source = path;
        set_defaults(*profile);
        profile->add_fault(0, 0, "", why);
        render_text(*profile);
        return profile;
    }
    return parsed(text, path, origin);
}

// One folder of the user's, from the first of the three variables that is set and not empty, and
// then the system's folder. With XDG_CONFIG_HOME set, HOME and APPDATA are not looked at.
std::vector<std::filesystem::path> search_folders() {
    std::vector<std::filesystem::path> folders;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    const char* appdata = std::getenv("APPDATA");
    if (config && *config) {
        folders.emplace_back(std::filesystem::path(config) / "dcaxis" / "profiles");
    } else if (home && *home) {
        folders.emplace_back(std::filesystem::path(home) / ".config" / "dcaxis" / "profiles");
    } else if (appdata && *appdata) {
        folders.emplace_back(std::filesystem::path(appdata) / "dcaxis" / "profiles");
    }
    folders.emplace_back("/etc/dcaxis/profiles");
    return folders;
}

// Each folder's profile files in name order, the folders in their order.
std::vector<std::string> profile_files() {
    std::vector<std::string> files;
    for (const auto& folder : search_folders()) {
        // A folder that is missing sets the error, the loop does not start and the next folder is
        // tried.
        std::error_code error;
        std::vector<std::string> here;
        for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error)) {
            std::error_code kind_error;
            if (entry->path().extension() == ".toml" && entry->is_regular_file(kind_error))
                here.push_back(entry->path().string());
        }
        // A directory is listed in no fixed order. Sorting makes the choice repeatable when two
        // files name the same serial. Each folder is sorted by itself, so the user's files stay
        // ahead of the system's.
        std::sort(here.begin(), here.end());
        files.insert(files.end(), here.begin(), here.end());
    }
    return files;
}

// A single fault is enough to refuse: a value that was skipped has left a default in its place,
// and a move by that could go somewhere else than the file meant.
bool usable(const dcaxis_profile* profile) { return profile && profile->faults.empty(); }

// The last test for both kinds of target. The caller gives the same position twice, as counts and
// as units, and what describes it at the start of a reason. counts must not be null and is written
// when the result is DCAXIS_TARGET_OK.
dcaxis_profile_check check_counts(const dcaxis_profile* profile, double exact, double units, int32_t* counts,
                                  char* reason, std::size_t reason_size, const std::string& what) {
    double whole = std::round(snapped(exact));
    // Tested while still a double, ahead of the cast to int32_t, and ahead of the limits, so a
    // target beyond both is reported as beyond the counts.
    if (whole < lowest_count || whole > highest_count) {
        put_reason(reason, reason_size,
                   what + " is " + counts_text(whole) +
                       " counts, beyond what a 32-bit position reaches (-2147483648 to 2147483647)");
        return DCAXIS_TARGET_BEYOND_COUNTS;
    }
    if (profile->limits) {
        // Compares the units as asked for, before rounding to counts; both ends belong to the
        // allowed range.
        if (units < profile->limits->first || units > profile->limits->second) {
            put_reason(reason, reason_size, what + " is outside " + limits_text(*profile));
            return DCAXIS_TARGET_BEYOND_LIMITS;
        }
        // Rounding may carry a target that is inside the limits over the edge. With limits 0 to
        // 10.3 at 2 counts per unit, a target of 10.3 is 20.6 counts and rounds to 21, which is
        // 10.5; the last count inside is 20, so 20 is used.
        const auto [first, last] = counts_inside(*profile);
        whole = std::clamp(whole, first, last);
    }
    *counts = static_cast<int32_t>(whole);
    return DCAXIS_TARGET_OK;
}

}  // namespace

extern "C" {

DCAXIS_PROFILE_API const char* dcaxis_profile_meaning_name(dcaxis_profile_meaning meaning) {
    // As an unsigned size a negative value becomes a huge one, so a single comparison covers both
    // ends.
    const auto index = static_cast<std::size_t>(meaning);
    return index < meanings.size() ? meanings[index].key : nullptr;
}

DCAXIS_PROFILE_API dcaxis_profile* dcaxis_profile_read(const char* path) {
    // A null path is read as an empty one, which gives a profile with a fault and not null.
    return read_file(path ? path : "", DCAXIS_PROFILE_GIVEN);
}

DCAXIS_PROFILE_API dcaxis_profile* dcaxis_profile_parse(const char* text, size_t length, const char* name) {
    // A null text counts as empty whatever length says. An empty document is valid TOML and gives
    // the defaults.
    return parsed(std::string_view(text ? text : "", text ? length : 0), name ? name : "", DCAXIS_PROFILE_PARSED);
}

DCAXIS_PROFILE_API dcaxis_profile* dcaxis_profile_defaults(void) {
    auto* profile = new (std::nothrow) dcaxis_profile;
    if (!profile) return nullptr;
    set_defaults(*profile);
    render_text(*profile);
    return profile;
}

// Picks the profile in a fixed order: the given path, the environment variable, a file found by
// the controller's serial, the defaults. The caller frees the result with dcaxis_profile_free.
// Null means that memory ran out or that read_serial failed.
DCAXIS_PROFILE_API dcaxis_profile* dcaxis_profile_choose(const char* path, dcaxis_profile_serial_fn read_serial,
                                                         void* context) {
    if (path && *path) return read_file(path, DCAXIS_PROFILE_GIVEN);
    const char* named = std::getenv("DCAXIS_PROFILE");
    if (named && *named) return read_file(named, DCAXIS_PROFILE_ENVIRONMENT);
    const std::vector<std::string> files = profile_files();
    // The controller is not asked for its serial unless there is a file to compare it with.
    if (files.empty() || !read_serial) return dcaxis_profile_defaults();
    uint32_t serial = 0;
    // Any result other than 0 is a failure. Falling back to the defaults here would hide that a
    // profile for this controller may exist.
    if (read_serial(context, &serial) != 0) return nullptr;
    for (const std::string& file : files) {
        dcaxis_profile* candidate = read_file(file, DCAXIS_PROFILE_FOUND);
        if (!candidate) return nullptr;
        // A match is returned even when it has faults, so the user learns of them and does not
        // silently get the defaults.
        if (candidate->serial && *candidate->serial == serial) return candidate;
        // Only a file that says nothing readable of its serial stops the search.
        const bool unreadable = !candidate->faults.empty() && !candidate->serial &&
                                (candidate->faults.front().line == 0 ||
                                 std::string_view(candidate->faults.front().reason).rfind("not TOML", 0) == 0);
        if (unreadable) return candidate;
        dcaxis_profile_free(candidate);
    }
    return dcaxis_profile_defaults();
}

DCAXIS_PROFILE_API void dcaxis_profile_free(dcaxis_profile* profile) { delete profile; }

DCAXIS_PROFILE_API uint32_t dcaxis_profile_fault_count(const dcaxis_profile* profile) {
    return profile ? static_cast<uint32_t>(profile->faults.size()) : 0;
}

DCAXIS_PROFILE_API const dcaxis_profile_fault* dcaxis_profile_fault_at(const dcaxis_profile* profile,
                                                                       uint32_t index) {
    // The pointer and the texts it leads to belong to the profile and end with
    // dcaxis_profile_free.
    return profile && index < profile->faults.size() ? &profile->faults[index] : nullptr;
}

DCAXIS_PROFILE_API dcaxis_profile_origin dcaxis_profile_origin_of(const dcaxis_profile* profile) {
    return profile ? profile->origin : DCAXIS_PROFILE_DEFAULTS;
}
DCAXIS_PROFILE_API const char* dcaxis_profile_source(const dcaxis_profile* profile) {
    return profile ? profile->source.c_str() : "";
}
DCAXIS_PROFILE_API const char* dcaxis_profile_name(const dcaxis_profile* profile) {
    return profile ? profile->name.c_str() : "";
}
DCAXIS_PROFILE_API const char* dcaxis_profile_unit(const dcaxis_profile* profile) {
    return profile ? profile->unit.c_str() : "";
}
// Returns 1 with the serial, or 0 and leaves *serial as it was. A null serial may be passed to ask
// whether there is one.
DCAXIS_PROFILE_API int32_t dcaxis_profile_serial(const dcaxis_profile* profile, uint32_t* serial) {
    if (!profile || !profile->serial) return 0;
    if (serial) *serial = *profile->serial;
    return 1;
}
DCAXIS_PROFILE_API double dcaxis_profile_counts_per_unit(const dcaxis_profile* profile) {
    return profile ? profile->counts_per_unit : 1.0;
}
DCAXIS_PROFILE_API double dcaxis_profile_offset(const dcaxis_profile* profile) {
    return profile ? profile->offset : 0.0;
}
// As with the serial, 0 means there are none and the outputs are not written; either output may be
// null.
DCAXIS_PROFILE_API int32_t dcaxis_profile_limits(const dcaxis_profile* profile, double* low, double* high) {
    if (!profile || !profile->limits) return 0;
    if (low) *low = profile->limits->first;
    if (high) *high = profile->limits->second;
    return 1;
}
DCAXIS_PROFILE_API double dcaxis_profile_tolerance(const dcaxis_profile* profile) {
    return profile ? profile->tolerance : 0.0;
}
DCAXIS_PROFILE_API double dcaxis_profile_settle_time(const dcaxis_profile* profile) {
    return profile ? profile->settle_time : 0.0;
}
DCAXIS_PROFILE_API uint32_t dcaxis_profile_decimals(const dcaxis_profile* profile) {
    if (!profile) return 0;
    const double per_unit = std::fabs(profile->counts_per_unit);
    if (per_unit <= 1) return 0;
    // Enough decimals to tell neighbouring counts apart, at most 9. 2000 counts per unit have a
    // log10 of about 3.3, so 4 decimals. The small subtraction keeps a power of ten whose
    // logarithm lands a hair high from gaining a decimal: 1000 gives 3.
    return static_cast<uint32_t>(std::min(9.0, std::ceil(std::log10(per_unit) - 1e-12)));
}

DCAXIS_PROFILE_API int32_t dcaxis_profile_field(const dcaxis_profile* profile, dcaxis_profile_meaning meaning,
                                                dcaxis_group* group, uint32_t* value_index) {
    const auto index = static_cast<std::size_t>(meaning);
    // Stricter than the plain getters: with any fault no field is given out, not even one that was
    // read without trouble.
    if (!usable(profile) || index >= meanings.size()) return 0;
    if (group) *group = profile->fields[index].group;
    if (value_index) *value_index = profile->fields[index].value_index;
    return 1;
}

DCAXIS_PROFILE_API const char* dcaxis_profile_text(const dcaxis_profile* profile) {
    return profile ? profile->text.c_str() : "";
}

DCAXIS_PROFILE_API double dcaxis_profile_units(const dcaxis_profile* profile, int32_t counts) {
    if (!profile) return static_cast<double>(counts);
    // The reverse of the sum in dcaxis_profile_target. At 2000 counts per unit and an offset of
    // 10, count 4000 is 12. A null profile gives the counts themselves.
    return static_cast<double>(counts) / profile->counts_per_unit + profile->offset;
}

DCAXIS_PROFILE_API dcaxis_profile_check dcaxis_profile_target(const dcaxis_profile* profile, double units,
                                                              int32_t* counts, char* reason, size_t reason_size) {
    if (!usable(profile)) {
        put_reason(reason, reason_size, "the profile has faults: nothing is moved by it");
        return DCAXIS_TARGET_UNUSABLE_PROFILE;
    }
    // Catches infinities as well as NaN. NaN must not reach check_counts, where each comparison
    // with it would be false and it would pass for a target in range.
    if (!std::isfinite(units)) {
        put_reason(reason, reason_size, number_text(units) + " is no position");
        return DCAXIS_TARGET_NOT_A_NUMBER;
    }
    // The result goes through a local, so *counts keeps its old value when the target is refused,
    // and the caller may pass null to have a target checked without taking the count.
    int32_t found = 0;
    const dcaxis_profile_check check =
        check_counts(profile, (units - profile->offset) * profile->counts_per_unit, units, &found, reason, reason_size,
                     number_text(units) + unit_suffix(*profile));
    if (check == DCAXIS_TARGET_OK && counts) *counts = found;
    return check;
}

DCAXIS_PROFILE_API dcaxis_profile_check dcaxis_profile_relative_target(const dcaxis_profile* profile,
                                                                       int32_t from_counts, double offset,
                                                                       int32_t* offset_counts, int32_t* target_counts,
                                                                       char* reason, size_t reason_size) {
    if (!usable(profile)) {
        put_reason(reason, reason_size, "the profile has faults: nothing is moved by it");
        return DCAXIS_TARGET_UNUSABLE_PROFILE;
    }
    if (!std::isfinite(offset)) {
        put_reason(reason, reason_size, number_text(offset) + " is no offset");
        return DCAXIS_TARGET_NOT_A_NUMBER;
    }
    // A distance is scaled and the profile's offset is left out, since that shifts positions and
    // not the gap between them. At 2000 counts per unit a move of 1.5 is 3000 counts.
    const double by = std::round(snapped(offset * profile->counts_per_unit));
    const std::string from_text = number_text(dcaxis_profile_units(profile, from_counts)) + unit_suffix(*profile);
    if (by < lowest_count || by > highest_count) {
        put_reason(reason, reason_size,
                   "an offset of " + number_text(offset) + unit_suffix(*profile) + " is " + counts_text(by) +
                       " counts, beyond what a 32-bit offset reaches (-2147483648 to 2147483647)");
        return DCAXIS_TARGET_BEYOND_COUNTS;
    }
    // Added as doubles, where two 32-bit values cannot overflow; check_counts then judges the sum.
    const double target = static_cast<double>(from_counts) + by;
    // Worked back from the whole counts and not from the offset asked for, so the limits are held
    // against the place the axis would really go to.
    const double target_units = target / profile->counts_per_unit + profile->offset;
    int32_t found = 0;
    const dcaxis_profile_check check =
        check_counts(profile, target, target_units, &found, reason, reason_size,
                     number_text(target_units) + unit_suffix(*profile) + " (" + from_text + " by " +
                         number_text(offset) + unit_suffix(*profile) + ")");
    if (check != DCAXIS_TARGET_OK) return check;
    // Limits that fall between counts may have moved the end a count inward.
    const double moved = static_cast<double>(found) - from_counts;
    if (moved < lowest_count || moved > highest_count) {
        put_reason(reason, reason_size, "the move is " + counts_text(moved) +
                                            " counts, beyond what a 32-bit offset reaches (-2147483648 to 2147483647)");
        return DCAXIS_TARGET_BEYOND_COUNTS;
    }
    // Both outputs come from the same found count, so from_counts plus *offset_counts is
    // *target_counts. They are written after the last test, and a refused move leaves them alone.
    if (offset_counts) *offset_counts = static_cast<int32_t>(moved);
    if (target_counts) *target_counts = found;
    return check;
}

// Meant to be called again with each new position, with the same state for the length of one move.
// The state must begin with still at 0. now is in seconds, from a clock that does not go back.
DCAXIS_PROFILE_API int32_t dcaxis_profile_arrived(const dcaxis_profile* profile, dcaxis_profile_arrival* state,
                                                  int32_t target_counts, int32_t position_counts, int32_t moving,
                                                  double now) {
    if (!usable(profile) || !state) return 0;
    const double off_by = std::fabs(static_cast<double>(position_counts) - static_cast<double>(target_counts));
    // The scale may be negative, a distance may not. A tolerance of 0.001 at 2000 counts per unit
    // is 2 counts, and snapping keeps a product a hair under 2 from shutting out a position
    // exactly 2 off. With a tolerance of 0 the position must be the target count.
    const double within = snapped(profile->tolerance * std::fabs(profile->counts_per_unit));
    const bool standing_near = off_by <= within && moving == 0;
    if (!standing_near) {
        // Leaving the tolerance or moving again throws away the time gathered so far.
        state->still = 0;
        return 0;
    }
    // A change of even one count within the tolerance starts the time afresh, so an axis that is
    // still creeping has not arrived.
    if (!state->still || state->last_position != position_counts) {
        state->still = 1;
        state->last_position = position_counts;
        state->still_since = now;
    }
    // With a settle_time of 0.2 and still_since 5.0, a call at 5.1 gives 0 and one at 5.25 gives
    // 1. With a settle_time of 0 the first call that finds the axis standing near gives 1.
    return now - state->still_since >= profile->settle_time ? 1 : 0;
}

}  // extern "C"
