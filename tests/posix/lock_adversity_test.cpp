// A live holder stays alone whatever befalls the others: a newcomer that has
// no descriptor left, and lock files removed under the holder and its
// waiters (anyone may delete the file, or the folder it is in), whoever made
// them and whatever other removed files are about, still wait for it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/device_fixture.h"
#include "tests/support/intervals.h"
#include "tests/support/lock_holds.h"
#include "tests/support/private_lock.h"
#include "tests/support/process.h"

namespace dcaxis::test {
namespace {

TEST(live_holder, is_waited_for_by_a_newcomer_out_of_descriptors) {
    controller_session newcomer_sim;
    child_process newcomer(DCAXIS_CLIENT_PROGRAM, {"crowded", newcomer_sim.path()});
    ASSERT_EQ(newcomer.read_line(), "opened");
    slow_holder holder;
    newcomer.write_line("go");
    EXPECT_EQ(newcomer.read_line(), "done 0");
    EXPECT_EQ(holder.finish(), "done 0");
    expect_after_the_hold(holder.sim(), {&newcomer_sim});
    newcomer.wait();
    const std::string lines = newcomer.error_output() + holder.error_output();
    expect_none_of(lines, {"can't"});
}

// The lock in a directory of the test's own, which the cases remove in part
// or whole.
class removed_lock_files : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dcaxis-lock-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        private_lock_override::use(directory_);
        stderr_capture quiet;
        reset_locks();
    }
    void TearDown() override {
        restore_.reset();
        {
            stderr_capture quiet;
            reset_locks();
        }
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    // The lock's file, or the whole directory (made again empty, as a
    // cleaner that empties a folder may leave it).
    void remove(const std::string& what) {
        const std::string file = directory_ + "/whwxwE56R81F17BRR7079XAEHY5U.lock";
        EXPECT_TRUE(std::filesystem::exists(file)) << "the lock lives in the directory given";
        if (what == "file") {
            ::unlink(file.c_str());
        } else {
            std::filesystem::remove_all(directory_);
            ASSERT_EQ(::mkdir(directory_.c_str(), 0700), 0);
        }
    }
    std::optional<private_lock_override> restore_{std::in_place};
    std::string directory_;
};

TEST_P(removed_lock_files, leave_a_live_holder_alone_with_the_lock) {
    controller_session waiter_sim, newcomer_sim, after_sim;
    const int32_t waiter_device = open_raw_device(waiter_sim.path().c_str());
    ASSERT_NE(waiter_device, DCAXIS_NO_DEVICE);
    slow_holder holder;
    stderr_capture log;
    int32_t waited = 99;
    std::thread waiter([&] { waited = command_stop(waiter_device); });  // waits on the old file
    remove(GetParam());
    // A program started now finds no lock file and makes a new one.
    child_process newcomer(helper_program(), {"hammer", newcomer_sim.path(), "3"});
    EXPECT_EQ(newcomer.read_line(), "ok 3");
    waiter.join();
    EXPECT_EQ(waited, DCAXIS_OK);
    EXPECT_EQ(holder.finish(), "done 0");
    // This program, which holds the removed file, comes over to the new one.
    const int32_t after_device = open_raw_device(after_sim.path().c_str());
    ASSERT_NE(after_device, DCAXIS_NO_DEVICE);
    EXPECT_EQ(command_stop(after_device), DCAXIS_OK);
    close_device(after_device);
    close_device(waiter_device);

    expect_after_the_hold(holder.sim(), {&waiter_sim, &newcomer_sim, &after_sim});
    std::vector<busy_interval> all = busy_intervals(holder.sim());
    for (controller_session* sim : {&waiter_sim, &newcomer_sim, &after_sim}) append(all, busy_intervals(*sim));
    EXPECT_FALSE(overlapping(all));
    newcomer.wait();
    const std::string lines = log.text() + newcomer.error_output() + holder.error_output();
    expect_none_of(lines, {"Force unlocking semaphore!", "can't"});
}

INSTANTIATE_TEST_SUITE_P(removed, removed_lock_files, ::testing::Values("file", "directory"),
                         [](const auto& info) { return std::string(info.param); });

// A lock file removed while only other programs use it: this program stays
// out, so that the newcomer has none but those programs' descriptors to find
// the removed file by. Each program started here gets a lock directory of
// the test's own.
class removed_under_other_programs : public ::testing::Test {
protected:
    void TearDown() override {
        restore_.reset();
        std::error_code ignored;
        for (const std::string& directory : directories_) std::filesystem::remove_all(directory, ignored);
    }
    // A new directory of mode 0700 under `parent`.
    std::string private_directory(const std::string& parent) {
        std::string pattern = parent + "/dcaxis-lock-test-XXXXXX";
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        directories_.push_back(pattern);
        return pattern;
    }
    // The programs started from now on use the lock in `directory`.
    static void use_lock_in(const std::string& directory) { private_lock_override::use(directory); }
    static std::string lock_file_in(const std::string& directory) {
        return directory + "/whwxwE56R81F17BRR7079XAEHY5U.lock";
    }
    // A program started now finds no lock file and makes a new one: it comes
    // after the holder all the same.
    static void expect_newcomer_after(slow_holder& holder) {
        controller_session newcomer_sim;
        child_process newcomer(helper_program(), {"hammer", newcomer_sim.path(), "3"});
        EXPECT_EQ(newcomer.read_line(), "ok 3");
        EXPECT_EQ(holder.finish(), "done 0");
        expect_after_the_hold(holder.sim(), {&newcomer_sim});
        const std::string lines = newcomer.error_output() + holder.error_output();
        expect_none_of(lines, {"Force unlocking semaphore!", "can't"});
    }

private:
    std::optional<private_lock_override> restore_{std::in_place};
    std::vector<std::string> directories_;
};

// The first program of a session makes the lock file, under a name of its
// own that it then links into place; /proc goes on showing that first name.
TEST_F(removed_under_other_programs, the_program_that_made_the_file_is_waited_for) {
    const std::string directory = private_directory("/tmp");
    use_lock_in(directory);
    slow_holder holder;  // makes the file, being the first
    ASSERT_EQ(::unlink(lock_file_in(directory).c_str()), 0);
    expect_newcomer_after(holder);
}

// Every mount numbers its inodes on its own: a removed lock file in a private
// /tmp or /dev/shm of another session, with the number of the one removed
// under the holder, is another file, whose holder is not this one's.
TEST_F(removed_under_other_programs, a_removed_file_of_another_mount_with_the_same_number_hides_no_holder) {
    const std::string holder_directory = private_directory("/tmp");
    const std::string other_directory = private_directory("/dev/shm");
    struct stat holder_mount{}, other_mount{};
    ASSERT_EQ(::stat(holder_directory.c_str(), &holder_mount), 0);
    ASSERT_EQ(::stat(other_directory.c_str(), &other_mount), 0);
    if (holder_mount.st_dev == other_mount.st_dev) GTEST_SKIP() << "/tmp and /dev/shm are one file system here";

    // A lock file in each, the one with the lower number made again once
    // fillers have brought its mount up to the other's (tmpfs numbers a
    // mount's inodes one after another).
    const auto make_lock_file = [](const std::string& directory) {
        use_lock_in(directory);
        EXPECT_EQ(child_process(helper_program(), {"idle"}).wait(), 0);
        struct stat made{};
        EXPECT_EQ(::stat(lock_file_in(directory).c_str(), &made), 0);
        return made.st_ino;
    };
    const auto fill_up_to = [](const std::string& directory, ino_t last) {
        for (int filler = 0; filler < 100000; ++filler) {
            const std::string path = directory + "/filler-" + std::to_string(filler);
            const int made = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            if (made < 0) return;
            struct stat info{};
            ::fstat(made, &info);
            ::close(made);
            if (info.st_ino >= last) return;
        }
    };
    ino_t holder_number = make_lock_file(holder_directory), other_number = make_lock_file(other_directory);
    for (int round = 0; round < 4 && holder_number != other_number; ++round) {
        const bool holder_behind = holder_number < other_number;
        const std::string& behind = holder_behind ? holder_directory : other_directory;
        ::unlink(lock_file_in(behind).c_str());
        fill_up_to(behind, (holder_behind ? other_number : holder_number) - 1);
        (holder_behind ? holder_number : other_number) = make_lock_file(behind);
    }
    if (holder_number != other_number)
        GTEST_SKIP() << "this kernel numbers tmpfs inodes otherwise: no two lock files with one number";

    // A program that keeps the other file open, started before the holder,
    // so that a newcomer's search of /proc meets it first.
    child_process other_program(helper_program(), {"stay"});
    ASSERT_EQ(other_program.read_line(), "loaded");
    use_lock_in(holder_directory);
    slow_holder holder;
    ASSERT_EQ(::unlink(lock_file_in(other_directory).c_str()), 0);
    ASSERT_EQ(::unlink(lock_file_in(holder_directory).c_str()), 0);
    expect_newcomer_after(holder);
    other_program.close_input();
    EXPECT_EQ(other_program.wait(), 0);
}

// A holder in a mount namespace of its own (another session, a sandbox, a
// test's), whose lock file is then removed: started through unshare, which
// execs in place, so that the first line is the holder's process number.
// `own_tmpfs`: the namespace mounts a file system of its own at `directory`,
// so that its lock there is another lock than this namespace's.
class holder_in_another_namespace {
public:
    holder_in_another_namespace(const std::string& directory, bool own_tmpfs) {
        sim_.fault("split 1 1500");  // about 4.5 s
        const std::string mount = own_tmpfs ? "mount -t tmpfs -o mode=0700 tmpfs \"$0\" && " : "";
        process_.emplace("/bin/sh", std::vector<std::string>{
            "-c", "echo $$; exec unshare --mount --propagation private /bin/sh -c '" + mount +
                      "exec \"$1\" hold \"$2\"' \"$0\" \"$1\" \"$2\"",
            directory, helper_program(), sim_.path()});
        pid_ = process_->read_line();
        opened_ = process_->read_line() == "opened";
        if (opened_) sim_.await_frames(1);
    }
    // Whether it runs: making a namespace needs a privilege the test may lack.
    bool opened() const { return opened_; }
    // Its lock file as this namespace reaches it, through the holder's root.
    std::string lock_file(const std::string& directory) const {
        return "/proc/" + pid_ + "/root" + directory + "/whwxwE56R81F17BRR7079XAEHY5U.lock";
    }
    std::string finish() { return process_->read_line(); }
    controller_session& sim() { return sim_; }

private:
    controller_session sim_;
    std::optional<child_process> process_;
    std::string pid_;
    bool opened_ = false;
};

// A removed lock file is waited for only where it is this directory's lock:
// a holder of another namespace that shares the directory is this lock's, one
// with its own file system there has a lock of its own, which no program here
// may wait for (so that sessions, and test suites side by side, never hold
// one another up).
TEST_F(removed_under_other_programs, a_removed_file_is_waited_for_only_in_the_namespaces_that_share_its_directory) {
    for (const bool own_tmpfs : {false, true}) {
        SCOPED_TRACE(own_tmpfs ? "a file system of its own" : "the same directory");
        const std::string directory = private_directory("/tmp");
        use_lock_in(directory);
        holder_in_another_namespace holder(directory, own_tmpfs);
        if (!holder.opened()) GTEST_SKIP() << "no mount namespace can be made here";
        ASSERT_EQ(::unlink(holder.lock_file(directory).c_str()), 0);
        controller_session newcomer_sim;
        child_process newcomer(helper_program(), {"hammer", newcomer_sim.path(), "3"});
        EXPECT_EQ(newcomer.read_line(), "ok 3");
        EXPECT_EQ(holder.finish(), "done 0");
        const auto hold = busy_intervals(holder.sim());
        ASSERT_EQ(hold.size(), 1u);
        const auto calls = busy_intervals(newcomer_sim);
        ASSERT_FALSE(calls.empty());
        if (own_tmpfs)
            EXPECT_LT(calls.front().first, hold[0].second) << "waited for another namespace's lock";
        else
            expect_after_the_hold(holder.sim(), {&newcomer_sim});
        expect_none_of(newcomer.error_output(), {"Force unlocking semaphore!", "can't"});
    }
}

}  // namespace
}  // namespace dcaxis::test
