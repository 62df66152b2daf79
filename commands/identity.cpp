// Identity: the device information texts, firmware version and serial number.
#include <cstring>

#include "commands/internal.h"
#include "link/lock.h"
#include "link/records.h"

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

int32_t read_device_information(int32_t device, char* manufacturer, char* short_text, char* long_text) {
    information_sink sink(manufacturer, short_text, long_text);
    return get_command_unlocked(device, "geti", information_length, sink);
}

}  // namespace dcaxis

DCAXIS_API int32_t get_device_information(int32_t device, char* manufacturer, char* short_text, char* long_text) {
    using namespace dcaxis;
    if (!manufacturer || !short_text || !long_text) return result_bad_data;
    acquire_lock();
    return release_lock(read_device_information(device, manufacturer, short_text, long_text));
}
