// The page, its scripts and styles, built into the program (embed.cmake), so
// the panel needs no files beside the binary and no network.
#pragma once

#include <cstddef>

namespace dcaxis::ui {

struct asset {
    const char* path;  // as requested, "/app.js"
    const char* mime;
    const unsigned char* data;
    std::size_t size;
};

const asset* find_asset(const char* path);

}  // namespace dcaxis::ui
