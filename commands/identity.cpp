// Identity: the device information texts, firmware version and serial number.
#include <cstring>

#include "commands/groups.h"
#include "commands/internal.h"

namespace dcaxis {
namespace {

constexpr std::size_t manufacturer_length = 4, short_text_length = 2, long_text_length = 8;

// The three texts arrive unterminated; each output gets its characters and a zero.
class information_sink final : public payload_sink {
public:
    information_sink(char* manufacturer, char* short_text, char* long_text)
        : manufacturer_(manufacturer), short_text_(short_text), long_text_(long_text) {}
    void deposit(const uint8_t* payload) override {
        copy_text(manufacturer_, payload, manufacturer_length);
        copy_text(short_text_, payload + manufacturer_length, short_text_length);
        copy_text(long_text_, payload + manufacturer_length + short_text_length, long_text_length);
    }

private:
    static void copy_text(char* out, const uint8_t* from, std::size_t length) {
        std::memcpy(out, from, length);
        out[length] = '\0';
    }
    char* manufacturer_;
    char* short_text_;
    char* long_text_;
};

constexpr std::size_t information_length = manufacturer_length + short_text_length + long_text_length;

}  // namespace

constexpr field firmware_version_fields[] = {{0, wire::u8, "major"}, {1, wire::u8, "minor"}, {2, wire::u16, "release"}};
constexpr record_group firmware_version_group{"gfwv", "", 4, firmware_version_fields};
static_assert(well_formed(firmware_version_group));

constexpr field serial_number_fields[] = {{0, wire::bits32, "serial_number"}};
constexpr record_group serial_number_group{"gser", "", 4, serial_number_fields};
static_assert(well_formed(serial_number_group));

// "sser" carries two values of the controller's own. The library relates
// neither to the one number "gser" reports, so the two are separate groups.
constexpr field serial_setting_fields[] = {{0, wire::bits32, "serial1"}, {4, wire::bits32, "serial2"}};
constexpr record_group serial_setting_group{"", "sser", 8, serial_setting_fields};
static_assert(well_formed(serial_setting_group));

dcaxis_result read_device_information(link_context& context, char* manufacturer, char* short_text, char* long_text) {
    information_sink sink(manufacturer, short_text, long_text);
    return get_command(context, "geti", information_length, sink);
}

}  // namespace dcaxis
