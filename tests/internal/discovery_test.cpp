// Discovery over a fake host: which ports are listed with and without
// probing, in what order, the failure results, and giving the list back.
// The two passes are also run over a scripted host whose device set changes
// between them or whose allocations fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dcaxis.h"
#include "devices/discovery.h"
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
    // Kept separately because an empty paths vector alone does not tell a null list from an array
    // without entries.
    bool null_list = false;
};

listing enumerate(bool probe) {
    listing out;
    int32_t count = -7;
    char** list = nullptr;
    out.result = enumerate_devices(&count, &list, probe ? 1 : 0);
    // Fails if the call left the initial -7 in place, which the loop below would pass over in
    // silence.
    EXPECT_GE(count, 0);
    // The strings are copied here because the list is given back before the function returns.
    for (int32_t i = 0; i < count; ++i) out.paths.emplace_back(list[i]);
    out.null_list = list == nullptr;
    EXPECT_EQ(free_enumerate_devices(count, list), 0);
    return out;
}

// Turns the frames a simulated controller has received into hex text, so that a mismatch prints
// readably. An empty result means that nothing was sent to it.
std::vector<std::string> received(controller_session& sim) {
    std::vector<std::string> out;
    for (const bytes& frame : sim.frames()) out.push_back(hex(frame));
    return out;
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
        // No session is passed for this port, which is what makes its open fail; the other serial
        // ports each get a session of their own, so their traffic can be told apart.
        host.add_port(names.serial[0]);
        host.add_port(names.serial[1], this_make);
        host.add_port(names.serial[2], other_make);
        host.add_port(names.serial[3], silent);
        host.add_port(names.serial[4], held);
        // These names lead to a controller that could answer, so a name wrongly taken for a serial
        // port would leave a frame in this_make_too.
        for (const std::string& name : names.not_serial) host.add_port(name, this_make_too);
        host.add_device_without_port(names.without_port);
    }

    // Keeps the order of the indices, so comparing with its result checks the order of the listing
    // as well as its contents.
    std::vector<std::string> paths_of(std::initializer_list<int> indices) {
        std::vector<std::string> out;
        for (int i : indices) out.push_back(host.path_of(host_names().serial[static_cast<std::size_t>(i)]));
        return out;
    }

    // Members are destroyed in reverse order of declaration, so host goes before the sessions that
    // its ports were given. Keep the sessions declared first.
    controller_session this_make, other_make, silent, held, this_make_too;
    fake_host host;
};

TEST_F(busy_host, without_probing_every_serial_port_is_listed_in_the_hosts_order_and_none_is_opened) {
    // Taken after the fixture has set up its ports, so the comparison below covers just the
    // enumeration.
    const std::size_t handles_before = open_handle_count();
    const listing found = enumerate(false);
    EXPECT_EQ(found.result, DCAXIS_OK);
    EXPECT_EQ(found.paths, paths_of({0, 1, 2, 3, 4}));
    EXPECT_EQ(open_handle_count(), handles_before);
    for (controller_session* sim : {&this_make, &other_make, &silent, &held, &this_make_too})
        EXPECT_TRUE(received(*sim).empty()) << "nothing is exchanged without probing";
}

TEST_F(busy_host, with_probing_only_the_answering_controller_of_this_make_is_listed) {
    if (running_under_wine()) GTEST_SKIP() << "wine does not refuse a second open of a COM port";
    // Holding serial[4] open makes the probe's own open of it fail as busy. This must come before
    // the handle count is taken, so that the holder is included on both sides of the comparison.
    const int32_t holder = open_raw_device(host.path_of(host_names().serial[4]).c_str());
    ASSERT_NE(holder, DCAXIS_NO_DEVICE);
    stderr_capture log;
    const std::size_t handles_before = open_handle_count();
    const listing found = enumerate(true);
    EXPECT_EQ(found.result, DCAXIS_OK);
    // Four of the five ports drop out for different reasons: 0 cannot be opened, 2 reports another
    // make, 3 stays silent and 4 is held.
    EXPECT_EQ(found.paths, paths_of({1}));
    EXPECT_EQ(open_handle_count(), handles_before) << "every probed port is closed again";
    // Only the failed opens are logged; discovery adds no line of its own.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "can't open device " + paths_of({0})[0] + " due to: No such file or directory",
                               "can't open device " + paths_of({4})[0] + " due to: Device or resource busy"}));
    // Comparing with a vector of one frame rules out both a repeated request and any further
    // request after the reply or the silence.
    for (controller_session* sim : {&this_make, &other_make, &silent})
        EXPECT_EQ(received(*sim), std::vector{geti}) << "each serial port is probed once";
    EXPECT_TRUE(received(held).empty());
    EXPECT_TRUE(received(this_make_too).empty()) << "a name of another form is not even probed";
    // The holder is released last, after the checks that depend on serial[4] being busy.
    EXPECT_EQ(close_device(holder), DCAXIS_OK);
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
    // All these names share one session, so the single check at the end shows whether any of them
    // was probed.
    for (const std::string& name : host_names().not_serial) host.add_port(name, sim);
    host.add_device_without_port(host_names().without_port);
    if (GetParam().serial_port) host.add_port(host_names().serial[0]);
    int32_t count = -7;
    char** list = reinterpret_cast<char**>(&count);
    EXPECT_EQ(enumerate_devices(&count, &list, GetParam().probe ? 1 : 0), DCAXIS_FAILED);
    // Finding no port still writes both outputs, unlike the null-argument failures, where the
    // output that was supplied keeps its value.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list, nullptr);
    // The pair just delivered, a zero count and a null list, can be handed back without a special
    // case in the caller.
    EXPECT_EQ(free_enumerate_devices(count, list), 0);
    EXPECT_TRUE(received(sim).empty());
}

// A serial port without probing is left out, because it would be listed even with nothing behind
// it and the result would be DCAXIS_OK.
INSTANTIATE_TEST_SUITE_P(hosts, nothing_listed,
                         ::testing::Values(empty_case{"no_serial_port", false, false},
                                           empty_case{"no_serial_port_probing", false, true},
                                           empty_case{"no_port_answers_the_probe", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(enumerate_devices, null_outputs_fail_without_listing_or_writing_anything) {
    fake_host host;
    controller_session sim;
    // A controller sits behind the port so that a probe started before the arguments are checked
    // would leave a frame in sim.
    host.add_port(host_names().serial[0], sim);
    int32_t count = -7;
    char** list = reinterpret_cast<char**>(&count);
    // Each call gets one null and one usable output, and the usable one must keep its starting
    // value: the address of count here, -7 in the second call.
    EXPECT_EQ(enumerate_devices(nullptr, &list, 1), DCAXIS_FAILED);
    EXPECT_EQ(list, reinterpret_cast<char**>(&count));
    EXPECT_EQ(enumerate_devices(&count, nullptr, 1), DCAXIS_FAILED);
    EXPECT_EQ(count, -7);
    EXPECT_TRUE(received(sim).empty()) << "nothing probed";
}

TEST(free_enumerate_devices, gives_back_nothing_for_a_null_list_or_a_count_below_one) {
    EXPECT_EQ(free_enumerate_devices(0, nullptr), 0);
    // The null list takes precedence over the count: the five entries that the count promises must
    // not be read.
    EXPECT_EQ(free_enumerate_devices(5, nullptr), 0);
    // An empty array of the library's kind, with a count that frees no path.
    EXPECT_EQ(free_enumerate_devices(-3, static_cast<char**>(std::malloc(sizeof(char*)))), 0);
}

TEST(enumerate_devices, lists_at_most_256_ports_and_probes_no_more) {
    fake_host host;
    std::vector<std::string> expected;
    // With 300 ports numbered from 0, the expected list ends at number 255 and the last 44 are
    // left out.
    for (int number = 0; number < 300; ++number) {
        host.add_port(host_names().numbered(number));
        if (number < 256) expected.push_back(host.path_of(host_names().numbered(number)));
    }
    EXPECT_EQ(enumerate(false).paths, expected);
    // Nothing answers behind these ports: every probe logs its failed open.
    stderr_capture log;
    // The limit applies to the ports considered, not to those that answered: after 256 failed
    // probes the call gives up without trying number 256.
    EXPECT_EQ(enumerate(true).result, DCAXIS_FAILED);
    const auto lines = log.lines();
    // An assertion that ends the test is needed here, since back() on an empty vector is
    // undefined.
    ASSERT_EQ(lines.size(), 256u);
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    // The reason after "due to: " is left open.
    EXPECT_EQ(lines.back().rfind("can't open device " + host.path_of(host_names().numbered(255)) + " due to: ", 0), 0u);
}

// ---- the two passes over a scripted host -----------------------------------

// A host whose device set is `first` during the first pass and `second` during
// the second, that accepts the probe of the names in `answering`, and whose
// allocation number `failing_allocation` (from 1) fails.
class scripted_host final : public discovery_host {
public:
    std::vector<std::string> first, second;
    std::set<std::string> answering;
    // Left at 0, it matches no allocation, because the numbering starts at 1.
    int failing_allocation = 0;
    std::vector<std::size_t> allocation_sizes;
    int opened = 0, closed = 0, probes = 0;
    bool listable = true;

    bool open_set() override {
        ++opened;
        return listable;
    }
    platform::port_name_result port_name(uint32_t index, char* name, std::size_t capacity) override {
        // The pass number moves on when index 0 is asked for, not when the set is opened, because
        // both passes share one opening. From the second such request on, second is served.
        if (index == 0) ++pass_;
        const auto& names = pass_ == 1 ? first : second;
        if (index >= names.size()) return platform::port_name_result::end_of_set;
        // The added 1 is the terminating zero that strcpy writes below; without it a name exactly
        // as long as the buffer would overrun it.
        if (names[index].size() + 1 > capacity) return platform::port_name_result::no_name;
        std::strcpy(name, names[index].c_str());
        return platform::port_name_result::name;
    }
    void close_set() override { ++closed; }
    bool probe(const char* path) override {
        ++probes;
        // answering holds names while the probe is given a path, so each name is converted first.
        // With an empty set, no probe is accepted.
        for (const std::string& name : answering)
            if (path_of(name) == path) return true;
        return false;
    }
    void* allocate(std::size_t size) override {
        allocation_sizes.push_back(size);
        // The size was stored just above, so the vector's length is the number of this request,
        // and a refused one is still in the record.
        if (static_cast<int>(allocation_sizes.size()) == failing_allocation) return nullptr;
        // The finished list goes to free_enumerate_devices, so the blocks have to come from the
        // allocator that it releases to.
        return std::malloc(size);
    }

    static std::string path_of(const std::string& name) {
        char path[512];
        // A name that cannot be turned into a path gives an empty string instead of the
        // unspecified contents of the buffer.
        return platform::device_path_for(name.c_str(), path, sizeof path) < 0 ? "" : path;
    }

private:
    // Starts at 0 so that the first request for index 0 makes it 1, the value that selects first.
    int pass_ = 0;
};

struct two_pass_case {
    const char* name;
    std::vector<int> first, second;  // indices into host_names().serial; -1: a name not of a port's form
    std::vector<int> answering;      // probing, with these answering; empty: no probing
    int32_t result;
    std::vector<int> listed;
};

std::vector<std::string> names_of(const std::vector<int>& indices) {
    std::vector<std::string> out;
    // Any negative index gives the same unsuitable name, so a set can hold it at any position
    // without needing a second table.
    for (int i : indices) out.push_back(i < 0 ? host_names().not_serial[0] : host_names().serial[static_cast<std::size_t>(i)]);
    return out;
}

// Lets the test framework print a failing case by its name instead of by its raw bytes.
std::ostream& operator<<(std::ostream& out, const two_pass_case& c) { return out << c.name; }

class two_passes : public ::testing::TestWithParam<two_pass_case> {};

TEST_P(two_passes, deliver_exactly_the_paths_they_filled) {
    const two_pass_case& c = GetParam();
    scripted_host host;
    host.first = names_of(c.first);
    host.second = names_of(c.second);
    for (const std::string& name : names_of(c.answering)) host.answering.insert(name);
    int32_t count = -7;
    char** list = nullptr;
    // Whether to probe follows from the answering list, which is why the unprobed cases leave it
    // empty.
    EXPECT_EQ(enumerate_ports(host, &count, &list, !c.answering.empty()), c.result);
    std::vector<std::string> paths;
    for (int32_t i = 0; i < count; ++i) paths.emplace_back(list[i]);
    std::vector<std::string> expected;
    for (const std::string& name : names_of(c.listed)) expected.push_back(scripted_host::path_of(name));
    EXPECT_EQ(paths, expected);
    // Checks both directions: a list without entries must be null, and a list with entries must
    // not be.
    EXPECT_EQ(list == nullptr, count == 0);
    EXPECT_EQ(free_enumerate_devices(count, list), 0);
    EXPECT_EQ(host.opened, 1);
    EXPECT_EQ(host.closed, 1);
}

// The cases pair the set counted with the set found afterwards. For
// a_name_that_stopped_qualifying, {0, 1} becomes {-1, 1}: position 0 is skipped, and port 1 moves
// up to become the first and last entry, leaving no gap in the list. For a_port_gained_at_the_end,
// room was counted for two, so port 2 is not delivered.
INSTANTIATE_TEST_SUITE_P(
    sets, two_passes,
    ::testing::Values(
        two_pass_case{"same_set_probed", {0, -1, 1, 2, 3}, {0, -1, 1, 2, 3}, {1, 3}, DCAXIS_OK, {1, 3}},
        two_pass_case{"same_set_unprobed", {3, -1, 0}, {3, -1, 0}, {}, DCAXIS_OK, {3, 0}},
        two_pass_case{"an_accepted_port_gone", {0, 1, 2}, {0, 2}, {0, 2}, DCAXIS_OK, {0}},
        two_pass_case{"every_port_gone", {0, 1}, {}, {}, DCAXIS_FAILED, {}},
        two_pass_case{"a_port_gained_at_the_end", {0, 1}, {0, 1, 2}, {}, DCAXIS_OK, {0, 1}},
        two_pass_case{"a_port_gained_in_front", {0, 1}, {2, 0, 1}, {}, DCAXIS_OK, {2, 0}},
        two_pass_case{"a_name_that_stopped_qualifying", {0, 1}, {-1, 1}, {}, DCAXIS_OK, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(two_passes, a_host_that_cannot_list_leaves_the_outputs_alone) {
    scripted_host host;
    // The set fails to open, so the outputs must keep their starting values and no port may be
    // probed.
    host.listable = false;
    int32_t count = -7;
    char** list = reinterpret_cast<char**>(&count);
    EXPECT_EQ(enumerate_ports(host, &count, &list, true), DCAXIS_FAILED);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(list, reinterpret_cast<char**>(&count));
    EXPECT_EQ(host.probes, 0);
}

TEST(two_passes, each_path_has_ten_bytes_more_than_its_name) {
    scripted_host host;
    host.first = host.second = {host_names().serial[0], host_names().serial[4]};
    int32_t count = 0;
    char** list = nullptr;
    ASSERT_EQ(enumerate_ports(host, &count, &list, false), DCAXIS_OK);
    // Comparing the whole record also shows that nothing else is requested from the host: one
    // array for two pointers and one block for each path.
    EXPECT_EQ(host.allocation_sizes, (std::vector<std::size_t>{2 * sizeof(char*), host_names().serial[0].size() + 10,
                                                              host_names().serial[4].size() + 10}));
    free_enumerate_devices(count, list);
}

// Under the sanitizers a block left behind by a failed allocation is reported as a leak.
TEST(two_passes, a_failed_allocation_gives_back_what_was_allocated) {
    // Number 1 is the array and numbers 2 to 4 are the three paths, so the loop covers a failure
    // at every step of building the list.
    for (int failing = 1; failing <= 4; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
        scripted_host host;
        host.first = host.second = {host_names().serial[0], host_names().serial[1], host_names().serial[2]};
        host.failing_allocation = failing;
        int32_t count = -7;
        char** list = reinterpret_cast<char**>(&count);
        EXPECT_EQ(enumerate_ports(host, &count, &list, false), DCAXIS_FAILED);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(list, nullptr);
        // The refused request is recorded too, so a failure at number 3 must leave exactly three
        // sizes: the array, the first path and the refused second one.
        EXPECT_EQ(host.allocation_sizes.size(), static_cast<std::size_t>(failing)) << "no allocation after the failed one";
        EXPECT_EQ(host.closed, 1);
    }
}

}  // namespace
}  // namespace dcaxis::test
