// Discovery's two passes over a scripted host whose device set changes
// between them or whose allocations fail. What the exported functions list on
// a fake host is in tests/discovery_test.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dcaxis.h"
#include "devices/discovery.h"
#include "tests/support/fake_host.h"

namespace dcaxis::test {
namespace {

// A host whose device set is `first` during the first pass and `second` during
// the second, that accepts the probe of the names in `answering`, and whose
// allocation number `failing_allocation` (from 1) fails.
class scripted_host final : public discovery_host {
public:
    std::vector<std::string> first, second;
    std::set<std::string> answering;
    // Zero lets all allocations succeed, since the number compared with it is at least 1 by then.
    int failing_allocation = 0;
    std::vector<std::size_t> allocation_sizes;
    int opened = 0, closed = 0, probes = 0;
    bool listable = true;

    bool open_set() override {
        ++opened;
        return listable;
    }
    platform::port_name_result port_name(uint32_t index, char* name, std::size_t capacity) override {
        // Asking for index 0 is what starts a new pass, so a pass must ask for it first and just
        // once; a repeated request would already switch from first to second.
        if (index == 0) ++pass_;
        const auto& names = pass_ == 1 ? first : second;
        if (index >= names.size()) return platform::port_name_result::end_of_set;
        // The capacity must hold the terminating zero too: a name of 15 characters needs 16 bytes.
        // One that does not fit gives no_name, so that it is not taken for the end of the set.
        if (names[index].size() + 1 > capacity) return platform::port_name_result::no_name;
        std::strcpy(name, names[index].c_str());
        return platform::port_name_result::name;
    }
    void close_set() override { ++closed; }
    bool probe(const char*, const char* path) override {
        ++probes;
        for (const std::string& name : answering)
            if (path_of(name) == path) return true;
        return false;
    }
    void* allocate(std::size_t size) override {
        // Recorded before the failure is decided, so a refused request is counted as well.
        allocation_sizes.push_back(size);
        if (static_cast<int>(allocation_sizes.size()) == failing_allocation) return nullptr;
        return std::malloc(size);
    }

    static std::string path_of(const std::string& name) {
        char path[512];
        return platform::device_path_for(name.c_str(), path, sizeof path) < 0 ? "" : path;
    }

private:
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
    for (int i : indices) out.push_back(i < 0 ? host_names().not_serial[0] : host_names().serial[static_cast<std::size_t>(i)]);
    return out;
}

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
    // A non-empty answering list switches probing on, so this table cannot express a probe that no
    // port answers.
    EXPECT_EQ(enumerate_ports(host, &count, &list, !c.answering.empty()), c.result);
    std::vector<std::string> paths;
    for (int32_t i = 0; i < count; ++i) paths.emplace_back(list[i]);
    std::vector<std::string> expected;
    for (const std::string& name : names_of(c.listed)) expected.push_back(scripted_host::path_of(name));
    EXPECT_EQ(paths, expected);
    // A count still at -7 with a null list fails here, although the loop above copies nothing for
    // it.
    EXPECT_EQ(list == nullptr, count == 0);
    EXPECT_EQ(free_enumerate_devices(count, list), 0);
    EXPECT_EQ(host.opened, 1);
    EXPECT_EQ(host.closed, 1);
}

// The first pass limits what the second may deliver. With {0, 1} and then {2, 0, 1}, two entries
// were counted, so the list is {2, 0} and port 1 drops out. In an_accepted_port_gone, port 2
// answers but has moved from position 2 to position 1, where the first pass saw the unanswered
// port 1, and the expected list is {0}. Fewer ports in the second pass give a shorter list, and
// none at all gives a failure.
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
    host.listable = false;
    int32_t count = -7;
    // The address of count serves as a recognizable non-null value, so a write of null to the
    // output would show. It is compared but never followed or freed.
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
    // The order matters as well as the sizes: first the array with one pointer for each of the two
    // ports, then the paths in listing order. A name of 5 characters would ask for 15 bytes.
    EXPECT_EQ(host.allocation_sizes, (std::vector<std::size_t>{2 * sizeof(char*), host_names().serial[0].size() + 10,
                                                              host_names().serial[4].size() + 10}));
    free_enumerate_devices(count, list);
}

// Under the sanitizers a block left behind by a failed allocation is reported as a leak.
TEST(two_passes, a_failed_allocation_gives_back_what_was_allocated) {
    // Three ports need four allocations, the array and three paths. Failing number 1 leaves
    // nothing to give back; failing number 4 leaves the array and two paths.
    for (int failing = 1; failing <= 4; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
        scripted_host host;
        host.first = host.second = {host_names().serial[0], host_names().serial[1], host_names().serial[2]};
        host.failing_allocation = failing;
        int32_t count = -7;
        char** list = reinterpret_cast<char**>(&count);
        EXPECT_EQ(enumerate_ports(host, &count, &list, false), DCAXIS_FAILED);
        // Unlike a host that cannot list, a failed allocation resets both outputs, so the caller
        // is not left with a pointer to released memory.
        EXPECT_EQ(count, 0);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(host.allocation_sizes.size(), static_cast<std::size_t>(failing)) << "no allocation after the failed one";
        EXPECT_EQ(host.closed, 1);
    }
}

}  // namespace
}  // namespace dcaxis::test
