// The image splitter walks a client's buffer of arbitrary bytes: it must stay
// inside the buffer, always move forward, and describe lines that lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "service/firmware_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so that AddressSanitizer sees any read past it.
    std::vector<uint8_t> image(data, data + size);
    const uint8_t* start = image.empty() ? nullptr : image.data();
    std::size_t at = 0;
    for (;;) {
        const dcaxis::image_line line = dcaxis::read_image_line(start, image.size(), at);
        if (line.kind == dcaxis::image_line_kind::damaged || line.kind == dcaxis::image_line_kind::closing) break;
        if (line.start + line.length > image.size()) std::abort();
        if (line.kind == dcaxis::image_line_kind::section && line.length != 8) std::abort();
        if (line.next <= at || line.next > image.size()) std::abort();
        at = line.next;
        if (at == image.size()) {
            // No line left: the next read must report the image damaged.
            if (dcaxis::read_image_line(start, image.size(), at).kind != dcaxis::image_line_kind::damaged) std::abort();
            break;
        }
    }
    return 0;
}
