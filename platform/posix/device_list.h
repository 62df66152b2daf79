// Where the POSIX listing finds the host's tree. The library always uses the
// host's own root; only the internal tests move it onto a fake tree.
#pragma once

namespace dcaxis::platform {

// `root` is prefixed to "/sys/class/tty" and "/dev"; "" is the host itself.
void set_device_root(const char* root);

}  // namespace dcaxis::platform
