// Discovery over a fake host, through the exported functions: which ports are
// listed with and without probing, in what order, the failure results, and
// giving the list back. The same cases run on Linux and under wine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dcaxis.h"
#include "tests/support/fake_host.h"
#include "tests/support/open_handles.h"
#include "tests/support/session.h"
#include "tests/support/stderr_capture.h"

namespace dcaxis::test {
namespace {

// What enumerate_devices delivered, copied out and given back at once.
struct listing {
    int32_t result = 0;
    std::vector<std::string> paths;
    bool null_list = false;
};

listing enumerate(bool probe) {
    listing out;
    int32_t count = -7;
    char** list = nullptr;
    out.result = enumerate_devices(&count, &list, probe ? 1 : 0);
    EXPECT_GE(count, 0);
    for (int32_t i = 0; i < count; ++i) out.paths.emplace_back(list[i]);
    out.null_list = list == nullptr;
    EXPECT_EQ(free_enumerate_devices(count, list), 0);
    return out;
}

std::vector<std::string> received(controller_session& sim) {
    std::vector<std::string> out;
    for (const bytes& frame : sim.frames()) out.push_back(hex(frame));
    return out;
}

std::string open_failure(const std::string& path, host_error error) {
    return "can't open device " + path + " due to: " + system_text(error) + "\n";
}

const std::string geti = "67 65 74 69";  // "geti"

// A host with five serial ports and what is behind each:
//   serial[0] nothing (the open fails)    serial[1] a controller of this make
//   serial[2] one of another make         serial[3] a silent one
//   serial[4] one of this make that another opener holds
// and devices that are never listed: names not of a port's form, and one
// without a port.
class busy_host : public ::testing::Test {
protected:
    void SetUp() override {
        const sample_names& names = host_names();
        other_make.control("identity ACME 01 DCAX0001");
        silent.control("silent on");
        host.add_port(names.serial[0]);
        host.add_port(names.serial[1], this_make);
        host.add_port(names.serial[2], other_make);
        host.add_port(names.serial[3], silent);
        host.add_port(names.serial[4], held);
        for (const std::string& name : names.not_serial) host.add_port(name, this_make_too);
        host.add_device_without_port(names.without_port);
    }

    std::string path(int index) { return host.path_of(host_names().serial[static_cast<std::size_t>(index)]); }
    std::vector<std::string> paths_of(std::initializer_list<int> indices) {
        std::vector<std::string> out;
        for (int i : indices) out.push_back(path(i));
        return out;
    }

    controller_session this_make, other_make, silent, held, this_make_too;
    fake_host host;
};

TEST_F(busy_host, without_probing_every_serial_port_is_listed_in_the_hosts_order_and_none_is_opened) {
    const std::size_t handles_before = open_handle_count();
    const listing found = enumerate(false);
    EXPECT_EQ(found.result, DCAXIS_OK);
    EXPECT_EQ(found.paths, paths_of({0, 1, 2, 3, 4}));
    EXPECT_EQ(open_handle_count(), handles_before);
    for (controller_session* sim : {&this_make, &other_make, &silent, &held, &this_make_too})
        EXPECT_TRUE(received(*sim).empty()) << "nothing is exchanged without probing";
}

TEST_F(busy_host, with_probing_only_the_answering_controller_of_this_make_is_listed) {
    // Wine does not refuse a second open of a COM port: there the port that
    // would be held is probed like any other.
    const bool held_elsewhere = !running_under_wine();
    int32_t holder = DCAXIS_NO_DEVICE;
    if (held_elsewhere) {
        holder = open_raw_device(path(4).c_str());
        ASSERT_NE(holder, DCAXIS_NO_DEVICE);
    }
    stderr_capture log;
    const std::size_t handles_before = open_handle_count();
    const listing found = enumerate(true);
    EXPECT_EQ(found.result, DCAXIS_OK);
    EXPECT_EQ(found.paths, held_elsewhere ? paths_of({1}) : paths_of({1, 4}));
    EXPECT_EQ(open_handle_count(), handles_before) << "every probed port is closed again";
    // Only the failed opens are logged; discovery adds no line of its own.
    EXPECT_EQ(log.text(), open_failure(path(0), host_error::missing_file) +
                              (held_elsewhere ? open_failure(path(4), host_error::busy) : ""));
    for (controller_session* sim : {&this_make, &other_make, &silent})
        EXPECT_EQ(received(*sim), std::vector{geti}) << "each serial port is probed once";
    EXPECT_EQ(received(held), held_elsewhere ? std::vector<std::string>{} : std::vector{geti});
    EXPECT_TRUE(received(this_make_too).empty()) << "a name of another form is not even probed";
    if (held_elsewhere) EXPECT_EQ(close_device(holder), DCAXIS_OK);
}

// ---- nothing to list -----------------------------------------------------

struct empty_case {
    const char* name;
    bool serial_port;  // add one, with nothing behind it
    bool probe;
};

std::ostream& operator<<(std::ostream& out, const empty_case& c) { return out << c.name; }

class nothing_listed : public ::testing::TestWithParam<empty_case> {};

TEST_P(nothing_listed, gives_minus_one_a_zero_count_and_a_null_list) {
    fake_host host;
    controller_session sim;
    for (const std::string& name : host_names().not_serial) host.add_port(name, sim);
    host.add_device_without_port(host_names().without_port);
    if (GetParam().serial_port) host.add_port(host_names().serial[0]);
    stderr_capture log;
    int32_t count = -7;
    char** list = reinterpret_cast<char**>(&count);
    EXPECT_EQ(enumerate_devices(&count, &list, GetParam().probe ? 1 : 0), DCAXIS_FAILED);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(free_enumerate_devices(count, list), 0);
    EXPECT_TRUE(received(sim).empty());
    EXPECT_EQ(log.text(), GetParam().serial_port
                              ? open_failure(host.path_of(host_names().serial[0]), host_error::missing_file)
                              : "");
}

INSTANTIATE_TEST_SUITE_P(hosts, nothing_listed,
                         ::testing::Values(empty_case{"no_serial_port", false, false},
                                           empty_case{"no_serial_port_probing", false, true},
                                           empty_case{"no_port_answers_the_probe", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(enumerate_devices, null_outputs_fail_without_listing_or_writing_anything) {
    fake_host host;
    controller_session sim;
    host.add_port(host_names().serial[0], sim);
    int32_t count = -7;
    char** list = reinterpret_cast<char**>(&count);
    EXPECT_EQ(enumerate_devices(nullptr, &list, 1), DCAXIS_FAILED);
    EXPECT_EQ(list, reinterpret_cast<char**>(&count));
    EXPECT_EQ(enumerate_devices(&count, nullptr, 1), DCAXIS_FAILED);
    EXPECT_EQ(count, -7);
    EXPECT_TRUE(received(sim).empty()) << "nothing probed";
}

TEST(free_enumerate_devices, gives_back_nothing_for_a_null_list_or_a_count_below_one) {
    EXPECT_EQ(free_enumerate_devices(0, nullptr), 0);
    EXPECT_EQ(free_enumerate_devices(5, nullptr), 0);
    // An empty array of the library's kind, with a count that frees no path.
    EXPECT_EQ(free_enumerate_devices(-3, static_cast<char**>(std::malloc(sizeof(char*)))), 0);
}

TEST(enumerate_devices, lists_at_most_256_ports_and_probes_no_more) {
    fake_host host;
    std::vector<std::string> expected;
    std::string failed_opens;
    for (int number = 0; number < 300; ++number) {
        host.add_port(host_names().numbered(number));
        if (number >= 256) continue;
        expected.push_back(host.path_of(host_names().numbered(number)));
        failed_opens += open_failure(expected.back(), host_error::missing_file);
    }
    EXPECT_EQ(enumerate(false).paths, expected);
    // Nothing answers behind these ports: every probe logs its failed open.
    stderr_capture log;
    EXPECT_EQ(enumerate(true).result, DCAXIS_FAILED);
    EXPECT_EQ(log.text(), failed_opens);
}

}  // namespace
}  // namespace dcaxis::test
