// The Windows device listing against devices registered in the test prefix's
// registry: the set-up interface lists every device present, and a port name
// is read from the "PortName" value of its hardware key, as a USB serial
// driver leaves it there.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace dcaxis::test {
namespace {

constexpr const char* test_devices = "System\\CurrentControlSet\\Enum\\USB\\VID_DCA0&PID_7E57";
constexpr const char* ports_class = "{4D36E978-E325-11CE-BFC1-08002BE10318}";

struct fake_device {
    const char* instance;
    DWORD type;  // of its PortName value; 0: the device has none
    std::string name;
    bool terminated = true;  // stored with its terminating zero
};

class device_listing : public ::testing::Test {
protected:
    void SetUp() override {
        ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, test_devices);
        for (const auto& device : devices) add(device);
    }
    void TearDown() override { ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, test_devices); }

    static void add(const fake_device& device) {
        const std::string instance = std::string(test_devices) + "\\" + device.instance;
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, instance.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                    nullptr),
                  ERROR_SUCCESS);
        // Without a class the set-up interface does not list the device.
        ::RegSetValueExA(key, "ClassGUID", 0, REG_SZ, reinterpret_cast<const BYTE*>(ports_class),
                         static_cast<DWORD>(std::strlen(ports_class) + 1));
        HKEY parameters = nullptr;
        ASSERT_EQ(::RegCreateKeyExA(key, "Device Parameters", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parameters,
                                    nullptr),
                  ERROR_SUCCESS);
        if (device.type == REG_SZ) {
            ::RegSetValueExA(parameters, "PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(device.name.c_str()),
                             static_cast<DWORD>(device.name.size() + (device.terminated ? 1 : 0)));
        } else if (device.type == REG_DWORD) {
            const DWORD seven = 7;
            ::RegSetValueExA(parameters, "PortName", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), sizeof seven);
        }
        ::RegCloseKey(parameters);
        ::RegCloseKey(key);
    }

    // Every name the listing yields, in its order, with the capacity given.
    static std::vector<std::string> names(std::size_t capacity = 256) {
        std::vector<std::string> out;
        platform::device_set* set = platform::device_set_open();
        EXPECT_NE(set, nullptr);
        if (set == nullptr) return out;
        std::vector<char> name(capacity);
        for (uint32_t index = 0;; ++index) {
            const auto result = platform::device_port_name(set, index, name.data(), name.size());
            if (result == platform::port_name_result::end_of_set) break;
            if (result == platform::port_name_result::name) out.emplace_back(name.data());
        }
        platform::device_set_close(set);
        return out;
    }

    const std::vector<fake_device> devices = {
        {"SN1", REG_SZ, "COM7"},  {"SN2", REG_SZ, "com12"},     {"SN3", REG_SZ, "LPT1"},
        {"SN4", REG_DWORD, ""},   {"SN5", 0, ""},               {"SN6", REG_SZ, std::string(255, '9')},
        {"SN7", REG_SZ, std::string(256, '8')}, {"SN8", REG_SZ, "COM9", false},
        {"SN9", REG_SZ, std::string(256, '6'), false},
    };
};

TEST_F(device_listing, reads_the_port_names_of_text_values_that_fit) {
    auto listed = names();
    std::sort(listed.begin(), listed.end());
    // A DWORD value and a missing one give no name; 256 characters do not fit
    // the 256-byte buffer with a terminator, stored with one or without; 255
    // do, and a short name stored without a terminator is read whole.
    EXPECT_EQ(listed, (std::vector<std::string>{std::string(255, '9'), "COM7", "COM9", "LPT1", "com12"}));
}

TEST_F(device_listing, a_name_that_does_not_fit_the_callers_buffer_counts_as_none) {
    auto listed = names(5);  // "COM7" and its terminator, not "com12"
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"COM7", "COM9", "LPT1"}));
}

TEST(port_name, qualifies_as_com_in_any_case_followed_by_digits_only) {
    struct name_case {
        const char* name;
        bool qualifies;
    };
    const name_case cases[] = {
        {"COM7", true},   {"com12", true},  {"Com3", true},  {"cOM255", true}, {"COM", false},
        {"COMX", false},  {"COM1a", false}, {"LPT1", false}, {"COM 4", false}, {"CON1", false},
        {"", false},      {"CO", false},    {"xCOM1", false}, {"COM-1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::port_name_qualifies(c.name), c.qualifies) << c.name;
}

TEST(port_name, the_device_path_is_the_name_in_the_device_namespace_as_read) {
    char path[16];
    EXPECT_EQ(platform::device_path_for("com5", path, sizeof path), 8);
    EXPECT_STREQ(path, "\\\\.\\com5");
    EXPECT_EQ(platform::device_path_for("COM12345678", path, sizeof path), 15);
    EXPECT_STREQ(path, "\\\\.\\COM12345678");
    EXPECT_EQ(platform::device_path_for("COM123456789", path, sizeof path), -1) << "no room for the terminator";
}

}  // namespace
}  // namespace dcaxis::test
