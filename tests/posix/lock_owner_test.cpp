// The lock lives where only its user can create files. What other users leave
// in shared places (a file at the old holder's mark path, a semaphore of the
// lock's name in /dev/shm) does not touch it; a lock directory that others
// could write to, or a lock file there that is not the user's, is refused
// like a failed creation, naming the place, and every call then says that it
// runs without the lock. A damaged lock file of the user's own is made anew.
#include <fcntl.h>
#include <semaphore.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/lock_file.h"
#include "tests/support/device_fixture.h"
#include "tests/support/private_lock.h"

namespace dcaxis::test {
namespace {

constexpr uid_t someone_else = 65534;
const std::string shm_name = "whwxwE56R81F17BRR7079XAEHY5U." + std::to_string(::geteuid());
const std::string lock_file_name = "/whwxwE56R81F17BRR7079XAEHY5U.lock";
constexpr long long lock_file_size = sizeof(platform::lock_file);

// What a case planted outside its lock directory, removed after it.
std::vector<std::string>& planted_files() {
    static std::vector<std::string> files;
    return files;
}

enum class outcome { used, refused, replaced };

struct place_case {
    const char* name;
    bool needs_root;                          // to hand a file to someone else
    void (*prepare)(const std::string& dir);  // given a fresh 0700 lock directory
    outcome expected;
    const char* refused_at;                   // "dir" or "file": the place the line names
    long long damaged_size;                   // the size the replaced file had
};

void PrintTo(const place_case& c, std::ostream* out) { *out << c.name; }

const place_case place_cases[] = {
    {"others_files_in_dev_shm_are_ignored", true,
     [](const std::string&) {
         const std::string mark = "/dev/shm/" + shm_name + ".holder", semaphore = "/dev/shm/sem." + shm_name;
         for (const std::string& path : {mark, semaphore}) {
             // One already there was planted by another test run, as this
             // case wants.
             const int planted = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             if (planted < 0 && errno == EEXIST) continue;
             ASSERT_GE(planted, 0) << path;
             ::close(planted);
             planted_files().push_back(path);
             ASSERT_EQ(::chown(path.c_str(), someone_else, someone_else), 0);
         }
     },
     outcome::used, "", -1},
    {"a_lock_directory_others_may_write_is_refused", false,
     [](const std::string& dir) { ASSERT_EQ(::chmod(dir.c_str(), 0777), 0); }, outcome::refused, "dir", -1},
    {"a_lock_directory_of_someone_else_is_refused", true,
     [](const std::string& dir) { ASSERT_EQ(::chown(dir.c_str(), someone_else, someone_else), 0); },
     outcome::refused, "dir", -1},
    {"a_lock_file_of_someone_else_is_refused", true,
     [](const std::string& dir) {
         const std::string file = dir + lock_file_name;
         std::ofstream(file) << std::string(256, '\0');
         ASSERT_EQ(::chown(file.c_str(), someone_else, someone_else), 0);
     },
     outcome::refused, "file", -1},
    {"an_empty_lock_file_of_the_users_own_is_made_anew", false,
     [](const std::string& dir) { std::ofstream(dir + lock_file_name); }, outcome::replaced, "", 0},
    // As long as a lock file, but not one: a file of another layout, or one
    // written over.
    {"a_lock_file_of_another_layout_is_made_anew", false,
     [](const std::string& dir) { std::ofstream(dir + lock_file_name) << std::string(lock_file_size, 'Z'); },
     outcome::replaced, "", lock_file_size},
    {"a_fifo_at_the_lock_files_name_is_made_anew", false,
     [](const std::string& dir) { ASSERT_EQ(::mkfifo((dir + lock_file_name).c_str(), 0600), 0); },
     outcome::replaced, "", 0},
};

class lock_place : public ::testing::TestWithParam<place_case> {
protected:
    void SetUp() override {
        if (GetParam().needs_root && ::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
        char pattern[] = "/tmp/dcaxis-lock-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        private_lock_override::use(dir_);
    }
    void TearDown() override {
        restore_.reset();
        for (const std::string& path : planted_files()) ::unlink(path.c_str());
        planted_files().clear();
        {
            stderr_capture quiet;
            reset_locks();
        }
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    std::optional<private_lock_override> restore_{std::in_place};
    std::string dir_;
};

TEST_P(lock_place, holds_only_what_the_user_made) {
    const place_case& c = GetParam();
    c.prepare(dir_);
    controller_session sim;
    stderr_capture log;
    EXPECT_EQ(reset_locks(), 0);
    const std::string file = dir_ + lock_file_name;
    const std::vector<std::string> lines = log.lines();
    if (c.expected == outcome::refused) {
        EXPECT_EQ(log.text(),
                  "locks reset\n"
                  "can't create semaphore due to Permission denied (" +
                      (std::string(c.refused_at) == "dir" ? dir_ : file) +
                      ")\n"
                      "semaphore 0 inited\n"
                      "check_lock: no semaphore\n"
                      "init done\n");
    } else {
        const std::size_t replaced = c.expected == outcome::replaced ? 1 : 0;
        ASSERT_EQ(lines.size(), 3u + replaced) << log.text();
        if (replaced)
            EXPECT_EQ(lines[1], "replaced the damaged lock file " + file + " (" + std::to_string(c.damaged_size) +
                                    " bytes)");
        EXPECT_EQ(log.text().find("can't"), std::string::npos) << log.text();
        struct stat made{};
        ASSERT_EQ(::lstat(file.c_str(), &made), 0) << "the lock lives in the directory given";
        EXPECT_TRUE(S_ISREG(made.st_mode));
        EXPECT_EQ(made.st_size, lock_file_size);
    }
    stderr_capture calls;
    const int32_t device = open_raw_device(sim.path().c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    EXPECT_EQ(command_stop(device), DCAXIS_OK) << "the command is carried out all the same";
    EXPECT_EQ(hex(sim.last_frame()), "73 74 6F 70");
    close_device(device);
    // Each call tries again to make the lock, and says why it could not.
    const std::string wait_line = "can't wait on semaphore 0 due to Permission denied\n";
    const std::string post_line = "can't post on semaphore 0 due to Invalid argument\n";
    // Said on every call: open, stop, close.
    const std::string refused_lines = wait_line + post_line + wait_line + post_line + wait_line + post_line;
    EXPECT_EQ(calls.text(), c.expected == outcome::refused ? refused_lines : "");
}

INSTANTIATE_TEST_SUITE_P(places, lock_place, ::testing::ValuesIn(place_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dcaxis::test
