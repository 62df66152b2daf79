// The presence query's eight-byte reply as the library reads it: any bytes,
// in any pieces, cut short or followed by a lost device. The flag is written
// only for a reply with the query word, a right CRC and the answer "yy" or "nn".
#include <cstdlib>

#include "dcaxis.h"
#include "fuzz/fake_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace dcaxis::fuzzing;
    const fuzz_input input = serve_input(data, size);
    reply_stream stream(input.replies, input.size, input.lost_at_end);
    uint8_t reply[8];
    int32_t expected = DCAXIS_BAD_DATA;
    int flag = -1;
    if (!stream.next(reply, sizeof reply)) expected = DCAXIS_DEVICE_LOST;
    else if (le16(reply + 2) == 0x6731 && le16(reply + 6) == modbus_crc(reply, 6)) {
        if (reply[4] == 'y' && reply[5] == 'y') flag = 1;
        if (reply[4] == 'n' && reply[5] == 'n') flag = 0;
        if (flag >= 0) expected = DCAXIS_OK;
    }
    uint8_t present = 0x5A;
    if (has_firmware(fake_port, &present) != expected) std::abort();
    if (present != (flag >= 0 ? flag : 0x5A)) std::abort();
    return 0;
}
