// Listing the host's serial ports (to be filled in with the sysfs walk).
#include "platform/platform.h"

namespace dcaxis::platform {

device_set* device_set_open() { return nullptr; }
port_name_result device_port_name(device_set*, uint32_t, char*, std::size_t) { return port_name_result::end_of_set; }
void device_set_close(device_set*) {}
int device_path_for(const char*, char*, std::size_t) { return -1; }
bool port_name_qualifies(const char*) { return false; }

}  // namespace dcaxis::platform
