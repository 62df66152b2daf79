// Listing the host's serial ports through the device set-up interface: every
// device present, with the "PortName" value of its hardware registry key.
#include <windows.h>
#include <setupapi.h>

#include <cstring>

#include "platform/platform.h"

namespace dcaxis::platform {

namespace {

// The set is the system's own device information list; nothing else is kept.
HDEVINFO as_devices(device_set* set) { return reinterpret_cast<HDEVINFO>(set); }

// Flags 6: every device present, of any class; the class GUID then only
// names what the set is for.
constexpr DWORD present_devices_of_all_classes = DIGCF_PRESENT | DIGCF_ALLCLASSES;
static_assert(present_devices_of_all_classes == 6);
// The record's size field must be the size the system expects of this
// architecture: 28 bytes with 32-bit pointers, 32 with 64-bit ones.
static_assert(sizeof(SP_DEVINFO_DATA) == (sizeof(void*) == 4 ? 28 : 32), "the device record of this architecture");

constexpr DWORD port_name_buffer = 256;

}  // namespace

device_set* device_set_open() {
    const HDEVINFO devices =
        ::SetupDiGetClassDevsA(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr, present_devices_of_all_classes);
    if (devices == INVALID_HANDLE_VALUE) return nullptr;
    return reinterpret_cast<device_set*>(devices);
}

port_name_result device_port_name(device_set* set, uint32_t index, char* name, std::size_t capacity) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!::SetupDiEnumDeviceInfo(as_devices(set), index, &device)) return port_name_result::end_of_set;

    const HKEY key = ::SetupDiOpenDevRegKey(as_devices(set), &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE) return port_name_result::no_name;
    char value[port_name_buffer];
    DWORD type = 0;
    DWORD size = sizeof value;
    const LSTATUS status =
        ::RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    ::RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return port_name_result::no_name;

    // The registry does not promise a terminating zero; a name that leaves no
    // room for one does not fit.
    const std::size_t length = strnlen(value, size);
    if (length >= sizeof value || length + 1 > capacity) return port_name_result::no_name;
    std::memcpy(name, value, length);
    name[length] = '\0';
    return port_name_result::name;
}

void device_set_close(device_set* set) {
    if (set != nullptr) ::SetupDiDestroyDeviceInfoList(as_devices(set));
}

int device_path_for(const char* port_name, char* path, std::size_t capacity) {
    static constexpr char device_namespace[] = "\\\\.\\";
    const std::size_t prefix = sizeof device_namespace - 1;
    const std::size_t length = std::strlen(port_name);
    if (prefix + length + 1 > capacity) return -1;
    std::memcpy(path, device_namespace, prefix);
    std::memcpy(path + prefix, port_name, length + 1);
    return static_cast<int>(prefix + length);
}

bool port_name_qualifies(const char* port_name) {
    // "COM" in any case, then one or more decimal digits and nothing else.
    static constexpr char com[] = "com";
    for (int i = 0; i < 3; ++i) {
        const char c = port_name[i];
        if (c != com[i] && c != com[i] - ('a' - 'A')) return false;
    }
    if (port_name[3] == '\0') return false;
    for (const char* c = port_name + 3; *c != '\0'; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

const char search_path_separator = ';';

void add_search_entry_ports(const char* entry, std::vector<std::string>& paths) {
    if (!entry || *entry == '\0') return;
    if (port_name_qualifies(entry)) {
        char path[port_name_buffer + 8];
        if (device_path_for(entry, path, sizeof path) > 0) {
            paths.emplace_back(path);
            return;
        }
    }
    paths.emplace_back(entry);
}

// Windows puts no kernel console on a COM port.
bool port_is_console(const char*) { return false; }

}  // namespace dcaxis::platform
