// The library's result codes in words, and what they mean for the tool's exit.
#pragma once

#include <cstdint>
#include <string>

namespace dcaxis::cli {

// "no answer or wrong echo", "checksum mismatch or data refused", "device lost", ...
std::string result_words(int32_t result);

// A -1 from the library after the port itself vanished (an unplugged adapter:
// the purge before the exchange fails) is a lost device; this tells them apart.
// Returns DCAXIS_DEVICE_LOST for a -1 when `path` no longer exists, else `result`.
int32_t classify_result(int32_t result, const std::string& path);

// Whether the port at a device path ("/dev/ttyACM0", "\\.\COM7") is there now.
bool port_present(const std::string& path);

// What a present path is when it plainly is no serial port: "a directory",
// "a regular file", "not a character device" (POSIX). Empty when it may be one
// (whether a controller answers there is the open's business).
std::string not_a_port(const std::string& path);

}  // namespace dcaxis::cli
