// The image splitter walks a client's buffer of arbitrary bytes: it must stay
// inside the buffer, always move forward, and describe lines that lie inside it;
// the whole image's check stays inside it too and names a line the image has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "service/firmware_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so that AddressSanitizer sees any read past it.
    std::vector<uint8_t> image(data, data + size);
    const uint8_t* start = image.empty() ? nullptr : image.data();
    const dcaxis::image_verdict verdict = dcaxis::check_image(start, image.size(), 128);
    std::size_t line_ends = 0;
    for (uint8_t c : image) line_ends += c == '\n' || c == '\r';
    if ((verdict.check == dcaxis::image_check::whole) != (verdict.reason[0] == '\0')) std::abort();
    if (verdict.line < 0 || static_cast<std::size_t>(verdict.line) > line_ends + 1) std::abort();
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
