// No command touches the heap on its way to success: every request, reply and
// conversion lives in the call's own buffers. This program counts the
// allocations made on the calling thread while each call runs, by standing in
// for the C library's allocator (the library's own calls to malloc and
// operator new reach these definitions first). The virtual controller serves
// from its own thread, whose allocations are not counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>

#include "dcaxis.h"
#include "tests/support/record_calls.h"
#include "tests/support/session.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

thread_local bool counting = false;
std::atomic<int> allocations{0};

void* counted(void* block) {
    if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
    return block;
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) { return counted(__libc_malloc(size)); }
void* calloc(std::size_t count, std::size_t size) { return counted(__libc_calloc(count, size)); }
void* realloc(void* block, std::size_t size) { return counted(__libc_realloc(block, size)); }
void* memalign(std::size_t alignment, std::size_t size) { return counted(__libc_memalign(alignment, size)); }
void* aligned_alloc(std::size_t alignment, std::size_t size) { return counted(__libc_memalign(alignment, size)); }
int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
    *block = counted(__libc_memalign(alignment, size));
    return *block == nullptr ? ENOMEM : 0;
}
void free(void* block) { __libc_free(block); }
}

namespace dcaxis::test {
namespace {

// Allocations made on this thread while `call` runs.
int allocations_during(const std::function<void()>& call) {
    allocations = 0;
    counting = true;
    call();
    counting = false;
    return allocations.load();
}

// One small image: a section and two data lines.
const char firmware_image[] = "@0000C000\r\n00 11 22 33 44 55 66 77\r\n88 99 AA BB CC DD EE FF\r\nq\r\n";

struct heap_case {
    const char* name;
    bool opens_the_port;  // runs with the port closed, as a program starts
    std::function<int32_t(int32_t device, const std::string& path)> call;
};
void PrintTo(const heap_case& c, std::ostream* out) { *out << c.name; }

std::vector<heap_case> every_command() {
    static std::deque<std::string> names;  // the getters' and setters' case names
    std::vector<heap_case> cases = {
        {"command_stop", false, [](int32_t d, const std::string&) { return command_stop(d); }},
        {"command_zero", false, [](int32_t d, const std::string&) { return command_zero(d); }},
        {"command_home", false, [](int32_t d, const std::string&) { return command_home(d); }},
        {"command_left", false, [](int32_t d, const std::string&) { return command_left(d); }},
        {"command_right", false, [](int32_t d, const std::string&) { return command_right(d); }},
        {"command_read_settings", false, [](int32_t d, const std::string&) { return command_read_settings(d); }},
        {"command_save_settings", false, [](int32_t d, const std::string&) { return command_save_settings(d); }},
        {"command_calibrate", false, [](int32_t d, const std::string&) { return command_calibrate(d); }},
        {"command_move", false, [](int32_t d, const std::string&) { return command_move(d, 1000); }},
        {"command_movr", false, [](int32_t d, const std::string&) { return command_movr(d, -1000); }},
        {"get_device_information", false, [](int32_t d, const std::string&) {
             char manufacturer[5], short_name[3], long_name[9];
             return get_device_information(d, manufacturer, short_name, long_name);
         }},
        {"init_device", false, [](int32_t d, const std::string&) { return init_device(d); }},
        {"deinit_device", false, [](int32_t d, const std::string&) { return deinit_device(d); }},
        {"has_firmware", false, [](int32_t d, const std::string&) {
             uint8_t present = 0;
             return has_firmware(d, &present);
         }},
        {"write_key", false, [](int32_t d, const std::string&) { return write_key(d, 0x12345678u); }},
        {"command_update_firmware", false, [](int32_t d, const std::string&) {
             return command_update_firmware(d, firmware_image, static_cast<int32_t>(std::strlen(firmware_image)));
         }},
        {"command_reset", false, [](int32_t d, const std::string&) { return command_reset(d); }},
        {"probe_device", true, [](int32_t, const std::string& path) { return probe_device(path.c_str()) == 0 ? 0 : -1; }},
        {"open_and_close_raw_device", true,
         [](int32_t, const std::string& path) {
             const int32_t device = open_raw_device(path.c_str());
             return device == DCAXIS_NO_DEVICE ? -1 : close_device(device);
         }},
        {"open_and_close_device", true,
         [](int32_t, const std::string& path) {
             const int32_t device = open_device(path.c_str());
             return device == DCAXIS_NO_DEVICE ? -1 : close_device(device);
         }},
    };
    for (const getter* g : all_getters)
        cases.push_back({names.emplace_back(std::string("get_") + g->name).c_str(), false, [g](int32_t d, const std::string&) {
                             int32_t values[32] = {};
                             return g->get(d, values, no_null);
                         }});
    for (const setter* s : all_setters)
        cases.push_back({names.emplace_back(std::string("set_") + s->name).c_str(), false, [s](int32_t d, const std::string&) {
                             const int32_t values[32] = {};
                             return s->set(d, values, false);
                         }});
    return cases;
}

class success_path : public ::testing::TestWithParam<heap_case> {};

TEST_P(success_path, allocates_nothing) {
    controller_session sim;
    const int32_t device = GetParam().opens_the_port ? DCAXIS_NO_DEVICE : open_raw_device(sim.path().c_str());
    if (!GetParam().opens_the_port) ASSERT_NE(device, DCAXIS_NO_DEVICE);
    // A first call outside the count, so that the C library's own lazy set-up
    // (the first use of a system call wrapper, a locale) is not charged to the
    // command.
    GetParam().call(device, sim.path());
    int32_t result = -99;
    const int allocated = allocations_during([&] { result = GetParam().call(device, sim.path()); });
    EXPECT_EQ(result, DCAXIS_OK);
    EXPECT_EQ(allocated, 0) << GetParam().name << " allocated on the heap";
    if (device != DCAXIS_NO_DEVICE) close_device(device);
}

INSTANTIATE_TEST_SUITE_P(commands, success_path, ::testing::ValuesIn(every_command()),
                         [](const auto& info) { return std::string(info.param.name); });

// The counter itself works: discovery allocates (its directory walk and the
// list it hands out), and that must be seen.
TEST(counting_allocator, sees_the_device_list_allocation) {
    controller_session sim;
    int32_t count = 0;
    char** list = nullptr;
    const int allocated = allocations_during([&] { enumerate_devices(&count, &list, 0); });
    free_enumerate_devices(count, list);
    EXPECT_GT(allocated, 0);
    void* (*volatile allocate)(std::size_t) = std::malloc;
    EXPECT_EQ(allocations_during([&] { std::free(allocate(16)); }), 1);
}

}  // namespace
}  // namespace dcaxis::test
