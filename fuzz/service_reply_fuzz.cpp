// The boot loader's acknowledgements as the library checks them: a firmware
// update and a key write, each of whose frames is answered by six bytes of the
// fuzzer's choosing. The call must end with the first acknowledgement that is
// not the frame's word, a zero word and their CRC, and return what it calls for.
#include <cstdlib>

#include "dcaxis.h"
#include "fuzz/fake_host.h"

namespace {

using namespace dcaxis::fuzzing;

// One section line and one data line: connect, start section, write data, disconnect.
constexpr char image[] = "@0000C000\n31 40\nq\n";
constexpr uint16_t update_words[] = {0x1234, 0x4411, 0x1144, 0x4321};
constexpr uint16_t key_words[] = {0x1155};

template <std::size_t count>
int32_t expected(const uint16_t (&words)[count], reply_stream& stream) {
    for (uint16_t word : words) {
        uint8_t reply[6];
        if (!stream.next(reply, sizeof reply)) return DCAXIS_DEVICE_LOST;
        if (le16(reply) != word || le16(reply + 2) != 0 || le16(reply + 4) != modbus_crc(reply, 4))
            return DCAXIS_BAD_DATA;
    }
    return DCAXIS_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool update = (data[0] & 1) == 0;
    const fuzz_input input = serve_input(data + 1, size - 1);
    reply_stream stream(input.replies, input.size, input.lost_at_end);
    const int32_t result = update ? command_update_firmware(fake_port, image, sizeof image - 1)
                                  : write_key(fake_port, 0xA1B2C3D4u);
    if (result != (update ? expected(update_words, stream) : expected(key_words, stream))) std::abort();
    return 0;
}
