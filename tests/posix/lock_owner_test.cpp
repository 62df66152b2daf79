// The lock lives where only its user can create files. What other users leave
// in shared places (a file at the old holder's mark path, a semaphore of the
// lock's name in /dev/shm) does not touch it; a runtime directory that others
// could write to, or a lock file there that is not the user's, is refused
// like a failed creation, and every call then says that it runs without the
// lock.
#include <fcntl.h>
#include <semaphore.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/device_fixture.h"

namespace dcaxis::test {
namespace {

constexpr uid_t someone_else = 65534;
const std::string shm_name = "whwxwE56R81F17BRR7079XAEHY5U." + std::to_string(::geteuid());

// What a case planted outside its runtime directory, removed after it.
std::vector<std::string>& planted_files() {
    static std::vector<std::string> files;
    return files;
}

struct place_case {
    const char* name;
    bool needs_root;                             // to hand a file to someone else
    void (*prepare)(const std::string& runtime);  // given a fresh 0700 runtime directory
    bool refused;
};

void PrintTo(const place_case& c, std::ostream* out) { *out << c.name; }

const place_case place_cases[] = {
    {"others_files_in_dev_shm_are_ignored", true,
     [](const std::string&) {
         const std::string mark = "/dev/shm/" + shm_name + ".holder", semaphore = "/dev/shm/sem." + shm_name;
         for (const std::string& path : {mark, semaphore}) {
             // Made afresh: one already there belongs to another program.
             const int planted = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             ASSERT_GE(planted, 0) << path << " is in use";
             ::close(planted);
             planted_files().push_back(path);
             ASSERT_EQ(::chown(path.c_str(), someone_else, someone_else), 0);
         }
     },
     false},
    {"a_runtime_directory_others_may_write_is_refused", false,
     [](const std::string& runtime) { ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0); }, true},
    {"a_runtime_directory_of_someone_else_is_refused", true,
     [](const std::string& runtime) { ASSERT_EQ(::chown(runtime.c_str(), someone_else, someone_else), 0); }, true},
    {"a_lock_file_of_someone_else_is_refused", true,
     [](const std::string& runtime) {
         const std::string file = runtime + "/whwxwE56R81F17BRR7079XAEHY5U.lock";
         std::ofstream(file) << std::string(256, '\0');
         ASSERT_EQ(::chown(file.c_str(), someone_else, someone_else), 0);
     },
     true},
};

class lock_place : public ::testing::TestWithParam<place_case> {
protected:
    void SetUp() override {
        if (GetParam().needs_root && ::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
        char pattern[] = "/tmp/dcaxis-runtime-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        runtime_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_RUNTIME_DIR");
        for (const std::string& path : planted_files()) ::unlink(path.c_str());
        planted_files().clear();
        {
            stderr_capture quiet;
            reset_locks();
        }
        std::error_code ignored;
        if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ignored);
    }
    std::string runtime_;
};

TEST_P(lock_place, holds_only_what_the_user_made) {
    const place_case& c = GetParam();
    c.prepare(runtime_);
    controller_session sim;
    stderr_capture log;
    EXPECT_EQ(reset_locks(), 0);
    if (!c.refused) {
        EXPECT_EQ(log.lines().size(), 3u) << log.text();
        EXPECT_EQ(log.text().find("can't"), std::string::npos) << log.text();
        EXPECT_TRUE(std::filesystem::exists(runtime_ + "/whwxwE56R81F17BRR7079XAEHY5U.lock"))
            << "the lock lives in the runtime directory";
    } else {
        EXPECT_EQ(log.text(),
                  "locks reset\n"
                  "can't create semaphore due to Permission denied\n"
                  "semaphore 0 inited\n"
                  "check_lock: no semaphore\n"
                  "init done\n");
    }
    stderr_capture calls;
    const int32_t device = open_raw_device(sim.path().c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    EXPECT_EQ(command_stop(device), DCAXIS_OK) << "the command is carried out all the same";
    EXPECT_EQ(hex(sim.last_frame()), "73 74 6F 70");
    close_device(device);
    const std::string wait_line = "can't wait on semaphore 0 due to Invalid argument\n";
    const std::string post_line = "can't post on semaphore 0 due to Invalid argument\n";
    // Said on every call: open, stop, close.
    const std::string refused_lines = wait_line + post_line + wait_line + post_line + wait_line + post_line;
    EXPECT_EQ(calls.text(), c.refused ? refused_lines : "");
}

INSTANTIATE_TEST_SUITE_P(places, lock_place, ::testing::ValuesIn(place_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dcaxis::test
