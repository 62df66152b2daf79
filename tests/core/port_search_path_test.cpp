// The port search path: ports the host does not list (virtual controllers'
// ptys on Linux, COM ports that wine maps to them) are discovered, probed and
// found by serial number once the search path names them, after the host's
// own ports and each once. The same cases run on Linux and under wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dcaxis_core.h"
#include "dcaxis_core.hpp"
#include "tests/support/session.h"

namespace dcaxis::test {
namespace {

const bytes geti = {'g', 'e', 't', 'i'};
const bytes gser = {'g', 's', 'e', 'r'};
const bytes gets = {'g', 'e', 't', 's'};

// Entries are separated as the host's PATH separates its folders.
std::string joined(const std::vector<std::string>& entries) {
    const char separator = running_under_wine() ? ';' : ':';
    std::string search_path;
    for (const std::string& entry : entries) {
        if (!search_path.empty()) search_path += separator;
        search_path += entry;
    }
    return search_path;
}

// Under wine a COM port may also be named by its name alone ("COM7").
std::string port_name_of(const std::string& path) {
    const std::string device_namespace = "\\\\.\\";
    return path.rfind(device_namespace, 0) == 0 ? path.substr(device_namespace.size()) : path;
}

class port_search_path : public ::testing::Test {
protected:
    void SetUp() override {
        dcaxis_set_port_search_path("");
        hosts_own = list_ports(false);
        first.payload("gser", "57 04 00 00");   // 1111
        second.payload("gser", "AE 08 00 00");  // 2222
        other_make.control("identity ACME 01 DCAX0001");
    }
    void TearDown() override { dcaxis_set_port_search_path(nullptr); }

    // The list minus the host's own ports, which come first.
    std::vector<std::string> searched(bool probe) {
        std::vector<std::string> listed = list_ports(probe);
        if (!probe) {
            EXPECT_GE(listed.size(), hosts_own.size());
            EXPECT_TRUE(std::equal(hosts_own.begin(), hosts_own.end(), listed.begin())) << "the host's own come first";
            listed.erase(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(hosts_own.size()));
            return listed;
        }
        std::vector<std::string> ours;
        for (const std::string& path : listed)
            if (std::find(hosts_own.begin(), hosts_own.end(), path) == hosts_own.end()) ours.push_back(path);
        return ours;
    }

    std::vector<std::string> hosts_own;
    controller_session first, second, other_make;
};

TEST_F(port_search_path, an_empty_search_path_adds_nothing_to_the_hosts_list) {
    EXPECT_EQ(searched(false), std::vector<std::string>{});
    EXPECT_EQ(searched(true), std::vector<std::string>{});
}

TEST_F(port_search_path, lists_the_searched_ports_after_the_hosts_own_in_its_order_each_once) {
    const std::string search_path =
        joined({second.path(), port_name_of(first.path()), "", second.path(), other_make.path()});
    dcaxis_set_port_search_path(search_path.c_str());
    EXPECT_EQ(searched(false), (std::vector<std::string>{second.path(), first.path(), other_make.path()}));
    EXPECT_EQ(first.frames(), std::vector<bytes>{}) << "a listing without probes sends nothing";
}

TEST_F(port_search_path, probing_keeps_the_controllers_of_this_make_and_leaves_their_ports_free) {
    const std::string search_path = joined({other_make.path(), first.path(), second.path()});
    dcaxis_set_port_search_path(search_path.c_str());
    EXPECT_EQ(searched(true), (std::vector<std::string>{first.path(), second.path()}));
    for (controller_session* probed : {&first, &second, &other_make})
        EXPECT_EQ(probed->frames(), std::vector<bytes>{geti}) << "each asked for its information once";
    dcaxis::controller again;
    EXPECT_TRUE(again.open(first.path(), true)) << "closed again after its probe";
}

TEST_F(port_search_path, a_controller_on_a_searched_port_is_found_by_its_serial_number) {
    const std::string search_path = joined({other_make.path(), first.path(), second.path()});
    dcaxis_set_port_search_path(search_path.c_str());
    for (const auto& [number, wanted] : {std::pair{2222u, &second}, std::pair{1111u, &first}}) {
        SCOPED_TRACE(number);
        first.clear();
        second.clear();
        dcaxis_controller* found = nullptr;
        dcaxis_outcome detail{};
        ASSERT_EQ(dcaxis_open_serial(number, &found, &detail), DCAXIS_DONE) << detail.reason;
        EXPECT_EQ(std::string(dcaxis_path(found)), wanted->path());
        const std::vector<bytes> frames = wanted->frames();
        ASSERT_GE(frames.size(), 3u);
        EXPECT_EQ(frames[0], geti);
        EXPECT_EQ(frames[1], gser);
        EXPECT_EQ(frames[2], gets) << "then its handshake";
        dcaxis_close(found);
    }
    dcaxis_controller* none = reinterpret_cast<dcaxis_controller*>(1);
    dcaxis_outcome detail{};
    EXPECT_EQ(dcaxis_open_serial(3333, &none, &detail), DCAXIS_NOT_THIS_MAKE);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace dcaxis::test
