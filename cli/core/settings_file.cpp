#include "cli/core/settings_file.h"

#include <ctime>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "cli/core/printable.h"

namespace dcaxis::cli {
namespace {

using json = nlohmann::json;

// nlohmann's message without its "[json.exception.parse_error.101] parse error
// at line 3, column 5: " lead, which the line number replaces.
std::string parse_reason(const std::string& what) {
    // Only the first ": " ends the lead; any later one belongs to the reason and stays. A message
    // without one comes back whole.
    const auto colon = what.find(": ");
    return colon == std::string::npos ? what : what.substr(colon + 2);
}

// Walks the text for the JSON parser and counts the line feeds it has passed,
// so that a SAX callback knows the line it is on.
class counting_iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // The count lives outside the iterator because the parser takes iterators by value: copies
    // share it through the pointer. The text must therefore be walked once only, as the input
    // iterator category promises; a second walk would count the same line feeds again.
    counting_iterator(const char* at, int* line) : at_(at), line_(line) {}
    reference operator*() const { return *at_; }
    counting_iterator& operator++() {
        // Counted on stepping past the line feed, so the character itself still belongs to the
        // line it ends.
        if (*at_ == '\n') ++*line_;
        ++at_;
        return *this;
    }
    counting_iterator operator++(int) {
        counting_iterator before = *this;
        ++*this;
        return before;
    }
    // Only the position matters, so the end iterator compares equal once the walk reaches it,
    // whatever the count says.
    bool operator==(const counting_iterator& other) const { return at_ == other.at_; }
    bool operator!=(const counting_iterator& other) const { return at_ != other.at_; }

private:
    const char* at_;
    int* line_;
};

// Records the line of every object key that the checks below may name, by its
// path ("settings/pwm/freq"), the first key that appears twice in one object,
// and what stopped the parse: a syntax error, a number no double holds
// (1e400), or nesting deeper than any settings file has. Paths are built only
// for the few levels a settings file has, so a long key or a deep file costs
// no more than its own length.
class key_lines final : public nlohmann::json_sax<json> {
public:
    // Must be given the same counter as the iterators; *line_ then holds the line the parser has
    // reached when a callback runs.
    explicit key_lines(const int* line) : line_(line) {}

    std::map<std::string, int> lines;
    std::optional<std::pair<std::string, int>> duplicate;
    struct failure {
        std::size_t byte;  // where the parser stood
        std::string reason;
    };
    std::optional<failure> failed;
    std::optional<int> too_deep;  // the line where the nesting went too deep

    // Returning true tells the parser to go on. Values are of no interest in this pass, only keys
    // and nesting.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(true); }
    bool key(string_t& name) override {
        // A key comes only after start_object, so enter has already pushed the level used here.
        level& here = levels_.back();
        here.key = name;
        // Keys are tracked at every depth, since the json tree holds one value per name and would
        // hide a repeat. here.key is set first because path() reads it. Only the first repeat is
        // kept.
        if (!here.seen.insert(name).second && !duplicate) duplicate = {path(), *line_};
        if (may_be_named()) lines.emplace(path(), *line_);
        return true;
    }
    bool end_object() override {
        levels_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return enter(false); }
    bool end_array() override {
        levels_.pop_back();
        return true;
    }
    // Returning false ends the parse. The byte is kept rather than the running line, because the
    // parser may have read ahead over a line feed: it finds the end of a number by reading the
    // character after it.
    bool parse_error(std::size_t byte, const std::string& token, const nlohmann::detail::exception& error) override {
        // 406 is a number beyond any double: the parser's text for it names
        // neither line nor field, so the message is this program's own.
        failed = failure{byte, error.id == 406 ? "the number " + printable(token) + " is out of range"
                                               : printable(parse_reason(error.what()))};
        return false;
    }

private:
    struct level {
        // The latest key of this object, which is also the one whose value is being parsed while
        // deeper levels are open. It stays empty for an array.
        std::string key;
        std::set<std::string> seen;
        bool object;
    };
    bool enter(bool object) {
        // With a bound of 32, the 33rd opening bracket is refused. Stopping here sets too_deep and
        // leaves failed empty, so the caller has to look at both.
        if (levels_.size() >= settings_file_max_depth) {
            too_deep = *line_;
            return false;
        }
        levels_.push_back({"", {}, object});
        return true;
    }
    // The keys parse_settings can name: the file's entries, its groups, and
    // the fields of the groups this program knows.
    bool may_be_named() const {
        // The size counts the level holding the key: 1 is the file's own object, 2 the groups, 3
        // the fields. The outer levels' keys then say where it is: in "settings/pwm/freq",
        // levels_[0].key is "settings" and levels_[1].key is "pwm".
        switch (levels_.size()) {
            case 1: return true;
            case 2: return levels_[0].key == "settings";
            case 3: return levels_[0].key == "settings" && levels_[1].object && find_settings_group(levels_[1].key);
            default: return false;
        }
    }
    std::string path() const {
        std::string joined;
        for (const level& here : levels_) {
            if (!joined.empty()) joined += "/";
            // An array adds "[]" without an index, so a key b in an object inside the array a
            // gives "a/[]/b".
            joined += here.object ? here.key : "[]";
        }
        return joined;
    }
    const int* line_;
    std::vector<level> levels_;
};

// Counts the line feeds among the first `byte` characters. A position past the end counts the
// whole text, as when the input stops too early.
int line_at_byte(std::string_view text, std::size_t byte) {
    int line = 1;
    for (std::size_t i = 0; i < byte && i < text.size(); ++i)
        if (text[i] == '\n') ++line;
    return line;
}

std::string in_quotes(std::string_view text) { return "\"" + printable(text) + "\""; }

std::optional<int32_t> value_of(const json& value, std::string* reason) {
    // Must come before the is_number_integer test, which is true for unsigned numbers as well. The
    // upper half keeps its bits: 4294967295 becomes -1.
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (number > 4294967295ull) {
            *reason = "outside 32 bits (-2147483648 to 4294967295)";
            return std::nullopt;
        }
        return static_cast<int32_t>(static_cast<uint32_t>(number));
    }
    if (value.is_number_integer()) {
        const auto number = value.get<int64_t>();
        // Parsed numbers without a minus sign were handled above, so only the lower bound is left
        // to check.
        if (number < -2147483648ll) {
            *reason = "outside 32 bits (-2147483648 to 4294967295)";
            return std::nullopt;
        }
        return static_cast<int32_t>(number);
    }
    // Covers 1.5, but also 1.0 and 1e3, which JSON parsing stores as floating point, and integers
    // too long for 64 bits, which end up there too. Hence the two reasons in one message.
    if (value.is_number_float()) {
        *reason = "not a whole number (or outside 32 bits)";
        return std::nullopt;
    }
    // A quoted number is accepted in whatever form parse_value takes, so "0x10" gives 16.
    if (value.is_string()) return parse_value(value.get<std::string>(), reason);
    *reason = "not a number";
    return std::nullopt;
}

}  // namespace

dcaxis_result read_settings(dcaxis_controller* device, settings_snapshot& out, std::string* failed) {
    identity id;
    dcaxis_result result = read_serial_and_firmware(device, id);
    if (result != DCAXIS_DONE) {
        if (failed) *failed = "serial number and firmware version";
        return result;
    }
    out.serial_number = id.serial_number;
    out.firmware_version = id.firmware_version();
    // Drops what an earlier use of `out` left. If a group fails below, the groups read before it
    // stay in `out`, so the snapshot is complete only on DCAXIS_DONE.
    out.groups.clear();
    for (const record_group& group : settings_groups()) {
        group_values values{&group, {}};
        result = group.read(device, values.values);
        if (result != DCAXIS_DONE) {
            if (failed) *failed = std::string(group.name);
            return result;
        }
        out.groups.push_back(std::move(values));
    }
    return DCAXIS_DONE;
}

// ordered_json keeps the order of insertion, so the fields appear in table order instead of sorted
// by name. Needs one value per field.
nlohmann::ordered_json group_json(const group_values& values) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < values.group->fields.size(); ++i)
        object[std::string(values.group->fields[i].name)] = values.values[i];
    return object;
}

nlohmann::ordered_json settings_json(const settings_snapshot& snapshot) {
    nlohmann::ordered_json file;
    file["format_version"] = settings_format_version;
    file["serial_number"] = snapshot.serial_number;
    file["firmware_version"] = snapshot.firmware_version;
    file["settings"] = nlohmann::ordered_json::object();
    for (const group_values& values : snapshot.groups) file["settings"][std::string(values.group->name)] = group_json(values);
    return file;
}

std::string settings_text(const settings_snapshot& snapshot) { return settings_json(snapshot).dump(2) + "\n"; }

std::string file_error::text() const {
    return line > 0 ? "line " + std::to_string(line) + ": " + reason : reason;
}

int settings_key_line(std::string_view text, const std::string& path) {
    int line = 1;
    key_lines keys(&line);
    json::sax_parse(counting_iterator(text.data(), &line), counting_iterator(text.data() + text.size(), &line), &keys);
    const auto found = keys.lines.find(path);
    return found == keys.lines.end() ? 0 : found->second;
}

// The first fault found ends the check, and the steps build on each other: size, depth, syntax,
// repeated keys, entries, version, then groups and fields. A snapshot comes back only when all of
// them pass.
std::variant<settings_snapshot, file_error> parse_settings(std::string_view text) {
    // Tested before any parsing, so the size of the input bounds the work of both passes.
    if (text.size() > settings_file_max_bytes)
        return file_error{0, "the file is larger than " + std::to_string(settings_file_max_bytes / 1024) +
                                 " KiB; a settings file is a few kilobytes"};
    // The line-counting pass goes first: it stops at the depth bound and
    // finds every fault of the syntax, so the whole parse below cannot fail.
    int line = 1;
    // The counter is shared by this handler and both iterators, and has to outlive the parse.
    key_lines keys(&line);
    json::sax_parse(counting_iterator(text.data(), &line), counting_iterator(text.data() + text.size(), &line), &keys);
    if (keys.too_deep)
        return file_error{*keys.too_deep, "nested deeper than " + std::to_string(settings_file_max_depth) +
                                              " levels; a settings file has three"};
    if (keys.failed)
        return file_error{line_at_byte(text, keys.failed->byte > 0 ? keys.failed->byte - 1 : 0), keys.failed->reason};
    json file;
    try {
        file = json::parse(text.begin(), text.end());
    } catch (const json::exception& error) {
        return file_error{1, printable(parse_reason(error.what()))};
    }
    const auto line_of = [&](const std::string& path) {
        const auto found = keys.lines.find(path);
        return found == keys.lines.end() ? 1 : found->second;
    };
    if (keys.duplicate) return file_error{keys.duplicate->second, in_quotes(keys.duplicate->first) + " appears twice"};
    if (!file.is_object()) return file_error{1, "the file is not a JSON object"};

    static const std::set<std::string> known = {"format_version", "serial_number", "firmware_version", "settings"};
    for (const auto& [name, value] : file.items())
        if (!known.count(name)) return file_error{line_of(name), "unknown entry " + in_quotes(name)};
    for (const std::string& name : known)
        if (!file.contains(name)) return file_error{1, "no " + in_quotes(name)};

    settings_snapshot snapshot;
    std::string reason;
    const json& version = file["format_version"];
    // The type test comes first so that get is used only on an integer; 1.0 and "1" are both
    // refused.
    if (!version.is_number_integer() || version.get<int64_t>() != settings_format_version)
        return file_error{line_of("format_version"), "format_version " + version.dump() + " is not " +
                                                         std::to_string(settings_format_version) +
                                                         ", the only one this program reads"};
    const auto serial = value_of(file["serial_number"], &reason);
    if (!serial) return file_error{line_of("serial_number"), "serial_number: " + reason};
    snapshot.serial_number = *serial;
    if (!file["firmware_version"].is_string())
        return file_error{line_of("firmware_version"), "firmware_version is not a text"};
    snapshot.firmware_version = file["firmware_version"].get<std::string>();

    const json& settings = file["settings"];
    if (!settings.is_object()) return file_error{line_of("settings"), "\"settings\" is not an object of groups"};
    // Applied in the tool's own group order, whatever the file's.
    for (const record_group& group : dcaxis::cli::settings_groups()) {
        const std::string name(group.name);
        // A missing group is no fault: it stays out of the snapshot and so is not sent.
        if (!settings.contains(name)) continue;
        const std::string group_path = "settings/" + name;
        const json& fields = settings[name];
        if (!fields.is_object()) return file_error{line_of(group_path), "group " + in_quotes(name) + " is not an object"};
        // Sized to the table and filled by index, so the file may list fields in any order. The
        // zeros are placeholders; the loop over group.fields below refuses the file if one was
        // never replaced.
        group_values values{&group, std::vector<int32_t>(group.fields.size())};
        for (const auto& [field_name, value] : fields.items()) {
            const auto index = group.field_index(field_name);
            const int at = line_of(group_path + "/" + field_name);
            if (!index) return file_error{at, "unknown field " + in_quotes(field_name) + " in group " + in_quotes(name)};
            const auto number = value_of(value, &reason);
            if (!number) return file_error{at, name + " " + field_name + ": " + value.dump() + " is " + reason};
            values.values[*index] = *number;
        }
        for (const field& f : group.fields)
            if (!fields.contains(std::string(f.name)))
                return file_error{line_of(group_path), "group " + in_quotes(name) + " has no field " + in_quotes(f.name)};
        snapshot.groups.push_back(std::move(values));
    }
    // Runs last because the loop above goes by the known groups and never meets a name it does not
    // know.
    for (const auto& [name, value] : settings.items())
        if (!find_settings_group(name)) return file_error{line_of("settings/" + name), "unknown group " + in_quotes(name)};
    return snapshot;
}

// Results start as DCAXIS_DONE, so after a failed write read_result still says done although
// nothing was read. Look at write_result first, or use ok().
group_outcome apply_group(dcaxis_controller* device, const group_values& values) {
    group_outcome outcome;
    outcome.group = values.group;
    outcome.write_result = values.group->write(device, values.values);
    if (outcome.write_result != DCAXIS_DONE) return outcome;
    std::vector<int32_t> held;
    outcome.read_result = values.group->read(device, held);
    if (outcome.read_result != DCAXIS_DONE) return outcome;
    // A finished read has sized held to the group's fields, so both lists share their indices. A
    // field the controller stored differently is listed with both numbers, not treated as a failed
    // exchange.
    for (std::size_t i = 0; i < values.values.size(); ++i)
        if (held[i] != values.values[i])
            outcome.differences.push_back({std::string(values.group->fields[i].name), values.values[i], held[i]});
    return outcome;
}

std::vector<group_outcome> apply_settings(dcaxis_controller* device, const std::vector<group_values>& groups) {
    std::vector<group_outcome> outcomes;
    for (const group_values& values : groups) {
        outcomes.push_back(apply_group(device, values));
        // The failing group's outcome is already in the list, so it is the last entry and the list
        // may be shorter than `groups`.
        if (outcomes.back().write_result != DCAXIS_DONE || outcomes.back().read_result != DCAXIS_DONE) break;
    }
    return outcomes;
}

std::string other_controller_note(dcaxis_controller* device, const settings_snapshot& file) {
    int32_t serial = 0;
    // A failed read gives no note either, so this question never stands in the way of applying the
    // file.
    if (dcaxis_read_group(device, DCAXIS_GROUP_SERIAL_NUMBER, &serial, 1) != DCAXIS_DONE || serial == file.serial_number) return {};
    return "the file was read from serial number " + std::to_string(file.serial_number) + ", this controller is " +
           std::to_string(serial);
}

std::string setting_difference::text() const {
    return std::string(group->name) + " " + field + ": file " + std::to_string(file) + ", controller " +
           std::to_string(controller);
}

dcaxis_result compare_settings(dcaxis_controller* device, const settings_snapshot& file,
                               std::vector<setting_difference>& out, std::string* failed) {
    for (const group_values& from_file : file.groups) {
        std::vector<int32_t> held;
        if (const dcaxis_result result = from_file.group->read(device, held); result != DCAXIS_DONE) {
            if (failed) *failed = from_file.group->summary;
            return result;
        }
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (held[i] == from_file.values[i]) continue;
            out.push_back({from_file.group, std::string(from_file.group->fields[i].name), from_file.values[i], held[i]});
        }
    }
    return DCAXIS_DONE;
}

std::string differences_summary(std::size_t count, const std::string& file) {
    if (count == 0) return "the controller holds what " + file + " holds";
    return std::to_string(count) + (count == 1 ? " field differs" : " fields differ") + " from " + file;
}

std::string backup_file_name(int32_t serial_number) {
    const std::time_t now = std::time(nullptr);
    // Copied at once, because gmtime returns a pointer to storage that later calls reuse.
    const std::tm parts = *std::gmtime(&now);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
    return "dcaxis-backup-" + std::to_string(serial_number) + "-" + stamp + ".json";
}

}  // namespace dcaxis::cli
