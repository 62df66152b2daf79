// Where the lock lives and what it survives: one lock for every program of
// the user, whatever each one's environment and whatever other users leave in
// /tmp; a program that had no descriptor for it at load, or none for the file
// that replaced its own; a lock file cut short under its holder.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/lock_file.h"
#include "tests/support/device_fixture.h"
#include "tests/support/intervals.h"
#include "tests/support/lock_holds.h"
#include "tests/support/private_lock.h"
#include "tests/support/process.h"

#if defined(__SANITIZE_THREAD__)
#define DCAXIS_UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DCAXIS_UNDER_THREAD_SANITIZER 1
#endif
#endif

namespace dcaxis::test {
namespace {

const std::string lock_file_name = "whwxwE56R81F17BRR7079XAEHY5U.lock";

std::string boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

// A view of the machine of the test's own, in a mount namespace: /tmp and the
// user's home as they are (the tests and their programs are found wherever
// they were built), but what its programs change in either stays in the view,
// and the home shows no lock of the user's. Its programs get no private lock:
// they find theirs where any program of the user does.
class machine_view {
public:
    machine_view() {
        const passwd* user = ::getpwuid(::geteuid());
        if (user == nullptr) return;
        home_ = user->pw_dir;
        char pattern[] = "/dev/shm/dcaxis-view-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        layers_ = pattern;
        const std::string script =
            "set -e; layers=$0; home=$1\n"
            "for place in tmp home; do mkdir \"$layers/$place\" \"$layers/$place-work\"; done\n"
            "mount -t overlay view -o \"lowerdir=/tmp,upperdir=$layers/tmp,workdir=$layers/tmp-work\" /tmp\n"
            "mount -t overlay view -o \"lowerdir=$home,upperdir=$layers/home,workdir=$layers/home-work\" \"$home\"\n"
            "rm -rf \"$home/.cache/dcaxis\"\n"
            "echo ready\n"
            "exec cat >/dev/null\n";
        process_.emplace("/bin/sh", std::vector<std::string>{
            "-c", "echo $$; exec unshare --mount --propagation private /bin/sh -c \"$0\" \"$1\" \"$2\"", script,
            layers_, home_});
        pid_ = process_->read_line();
        ready_ = process_->read_line() == "ready";
    }
    ~machine_view() {
        if (process_) {
            process_->close_input();
            process_->wait();
        }
        std::error_code ignored;
        if (!layers_.empty()) std::filesystem::remove_all(layers_, ignored);
    }
    machine_view(const machine_view&) = delete;
    machine_view& operator=(const machine_view&) = delete;

    // Whether it runs: a mount namespace and overlays need root here.
    bool ready() const { return ready_; }
    const std::string& home() const { return home_; }

    // A shell command run in the view; its exit code.
    int run(const std::string& command) {
        return child_process("/usr/bin/nsenter", {"--mount=/proc/" + pid_ + "/ns/mnt", "--", "/bin/sh", "-c", command})
            .wait();
    }
    // The arguments of a child_process of /usr/bin/nsenter that runs the test
    // helper in the view with `environment` (NAME=VALUE each) on top of a
    // service's: no runtime directory.
    std::vector<std::string> helper(const std::vector<std::string>& environment,
                                    const std::vector<std::string>& arguments) {
        std::vector<std::string> all{"--mount=/proc/" + pid_ + "/ns/mnt", "--", "/usr/bin/env",
                                     "-u", private_lock_variable, "-u", "XDG_RUNTIME_DIR"};
        all.insert(all.end(), environment.begin(), environment.end());
        all.push_back(helper_program());
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }
    // A path in the view, as this test reaches it.
    std::string seen(const std::string& path) const { return "/proc/" + pid_ + "/root" + path; }

private:
    std::string home_, layers_, pid_;
    std::optional<child_process> process_;
    bool ready_ = false;
};

struct environment_case {
    const char* name;
    // Run in the view before the programs start (root's shell): what other
    // users left, what folders the environments below name.
    const char* prepare;
    std::vector<std::string> holder, newcomer;  // each program's environment
};

void PrintTo(const environment_case& c, std::ostream* out) { *out << c.name; }

const environment_case environment_cases[] = {
    // A service started before the user's first login, and a program of the
    // login, whose session has a runtime folder.
    {"a_service_and_a_program_of_the_login", "mkdir -m 700 /tmp/dcaxis-view-runtime", {},
     {"XDG_RUNTIME_DIR=/tmp/dcaxis-view-runtime"}},
    // su without -: another user's runtime folder stays in the environment.
    {"su_without_a_login_keeps_another_users_runtime_folder",
     "mkdir -m 700 /tmp/dcaxis-view-runtime && chown 65534:65534 /tmp/dcaxis-view-runtime", {},
     {"XDG_RUNTIME_DIR=/tmp/dcaxis-view-runtime"}},
    {"another_home_and_temporary_folder_in_the_environment", "", {"HOME=/nonexistent"},
     {"HOME=/tmp", "TMPDIR=/var/tmp"}},
    // What another user puts first where the lock once fell back to, for a
    // user without a runtime folder.
    {"another_users_folder_in_tmp", "mkdir -m 755 /tmp/dcaxis-$(id -u) && chown 65534 /tmp/dcaxis-$(id -u)", {}, {}},
    {"another_users_link_in_tmp", "ln -s / /tmp/dcaxis-$(id -u) && chown -h 65534 /tmp/dcaxis-$(id -u)", {}, {}},
    {"another_users_file_in_tmp", "touch /tmp/dcaxis-$(id -u) && chown 65534 /tmp/dcaxis-$(id -u)", {}, {}},
    {"another_users_fifo_in_tmp", "mkfifo /tmp/dcaxis-$(id -u) && chown 65534 /tmp/dcaxis-$(id -u)", {}, {}},
};

class lock_home : public ::testing::TestWithParam<environment_case> {};

TEST_P(lock_home, is_one_for_every_program_of_the_user_whatever_its_environment) {
    const environment_case& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "a view of the machine of the test's own needs root here";
    machine_view view;
    if (!view.ready()) GTEST_SKIP() << "no mount namespace with overlays can be made here";
    // What the machine's own /tmp holds under those names stays out of the view.
    const std::string prepare =
        std::string("rm -rf /tmp/dcaxis-view-runtime /tmp/dcaxis-$(id -u)") + (*c.prepare ? " && " : "") + c.prepare;
    ASSERT_EQ(view.run(prepare), 0) << prepare;

    controller_session holder_sim, newcomer_sim;
    holder_sim.fault("split 1 700");
    child_process holder("/usr/bin/nsenter", view.helper(c.holder, {"hold", holder_sim.path()}));
    ASSERT_EQ(holder.read_line(), "opened");
    holder_sim.await_frames(1);  // inside its exchange, the lock taken
    child_process newcomer("/usr/bin/nsenter", view.helper(c.newcomer, {"hammer", newcomer_sim.path(), "3"}));
    EXPECT_EQ(newcomer.read_line(), "ok 3");
    EXPECT_EQ(holder.read_line(), "done 0");
    expect_after_the_hold(holder_sim, {&newcomer_sim});
    EXPECT_EQ(newcomer.wait(), 0);
    EXPECT_EQ(holder.wait(), 0);
    expect_none_of(holder.error_output() + newcomer.error_output(), {"can't", "Force unlocking semaphore!"});

    // In the home, in this boot's folder.
    const std::string file = view.home() + "/.cache/dcaxis/" + boot_id() + "/" + lock_file_name;
    struct stat made{};
    ASSERT_EQ(::stat(view.seen(file).c_str(), &made), 0) << file;
    EXPECT_EQ(made.st_mode & 07777, 0600u);
    struct stat folder{};
    ASSERT_EQ(::stat(view.seen(file.substr(0, file.rfind('/'))).c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

INSTANTIATE_TEST_SUITE_P(environments, lock_home, ::testing::ValuesIn(environment_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The folders of earlier boots hold files whose marks name threads that are
// gone; the first program of a boot takes them away, and leaves this one's.
TEST(lock_home_folders, of_earlier_boots_are_taken_away_by_the_first_program_of_a_boot) {
    if (::geteuid() != 0) GTEST_SKIP() << "a view of the machine of the test's own needs root here";
    machine_view view;
    if (!view.ready()) GTEST_SKIP() << "no mount namespace with overlays can be made here";
    const std::string base = view.home() + "/.cache/dcaxis/";
    const std::string earlier = base + "00000000-0000-4000-8000-000000000000";
    ASSERT_EQ(view.run("mkdir -p -m 700 " + earlier + " && echo held > " + earlier + "/" + lock_file_name), 0);
    child_process program("/usr/bin/nsenter", view.helper({}, {"idle"}));
    EXPECT_EQ(program.wait(), 0);
    expect_none_of(program.error_output(), {"can't"});
    EXPECT_FALSE(std::filesystem::exists(view.seen(earlier)));
    EXPECT_TRUE(std::filesystem::exists(view.seen(base + boot_id() + "/" + lock_file_name)));
}

// A program whose descriptors were all taken when it loaded the library has
// no lock then, and has it at its first call once one is free: it waits for
// a holder like any other.
TEST(lock_retry, a_program_that_loaded_with_no_descriptor_free_has_the_lock_at_its_first_call) {
    controller_session sim;
    // Every descriptor but one taken, which the loader takes and gives back
    // for each library it maps; the lock's file needs two at once.
    child_process program("/bin/bash", {"-c",
                                        "ulimit -n 32; for fd in $(seq 3 30); do eval \"exec $fd</dev/null\"; done; "
                                        "exec \"$0\" loaded-crowded \"$1\"",
                                        DCAXIS_CLIENT_PROGRAM, sim.path()});
    ASSERT_EQ(program.read_line(), "loaded");
    slow_holder holder;
    program.write_line("go");
    EXPECT_EQ(program.read_line(), "done 0");
    EXPECT_EQ(holder.finish(), "done 0");
    expect_after_the_hold(holder.sim(), {&sim});
    EXPECT_EQ(program.wait(), 0);
    const std::string lines = program.error_output();
    EXPECT_EQ(count_of(lines, "can't create semaphore due to Too many open files ("), 1) << lines;
    expect_none_of(lines, {"can't wait on semaphore", "can't post on semaphore"});
}

// A program whose lock file was removed and replaced (another program made
// the new one and took the lock) and which then has no descriptor to open the
// new one: it says so and waits, and comes after the holder once it can.
TEST(lock_retry, a_program_that_cannot_open_the_file_that_replaced_its_own_says_so_and_waits) {
    controller_session sim;
    child_process program(DCAXIS_CLIENT_PROGRAM, {"crowded-until-waiting", sim.path()});
    ASSERT_EQ(program.read_line(), "opened");
    const char* directory = std::getenv(private_lock_variable);
    ASSERT_NE(directory, nullptr) << "the test launcher gives each test a lock of its own";
    const std::string file = std::string(directory) + "/" + lock_file_name;
    ASSERT_EQ(::unlink(file.c_str()), 0);
    slow_holder holder("split 1 1000");  // makes the new file
    program.write_line("go");
    EXPECT_EQ(program.read_line(), "crowded");
    EXPECT_EQ(program.read_line(), "done 0");
    EXPECT_EQ(holder.finish(), "done 0");
    expect_after_the_hold(holder.sim(), {&sim});
    EXPECT_EQ(program.wait(), 0);
    const std::string lines = program.error_output();
    EXPECT_EQ(count_of(lines, "can't open the lock file " + file + ", waiting until it can, due to Too many open files"),
              1)
        << lines;
    expect_none_of(lines, {"can't wait on semaphore", "can't post on semaphore", "Force unlocking semaphore!"});
}

// Whether process `pid` sleeps in the kernel on a word of its mapping of
// `file`: its one thread waits for the holder's mark there.
bool asleep_on_the_mark_of(const std::string& pid, const std::string& file) {
    std::ifstream call("/proc/" + pid + "/syscall");
    long number = -1;
    std::string address;
    if (!(call >> number >> address) || number != SYS_futex) return false;
    const unsigned long word = std::stoul(address, nullptr, 16);
    std::ifstream maps("/proc/" + pid + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.size() < file.size() || line.compare(line.size() - file.size(), file.size(), file) != 0) continue;
        unsigned long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && word >= from && word < to) return true;
    }
    return false;
}

bool has_ended(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t after_name = line.rfind(')');
    return after_name == std::string::npos || line.compare(after_name + 1, 3, " Z ") == 0;
}

// A lock file cut short under its holder, with a waiter asleep on the
// holder's mark: no one is killed (no bus error), the waiter is woken, every
// call is carried out, and the file is made anew, named in the line of the
// program that does so. (What the file held is lost: a program that comes
// meanwhile runs beside the holder.)
TEST(damaged_lock_file, cut_short_under_its_holder_kills_no_one_and_is_made_anew) {
#if DCAXIS_UNDER_THREAD_SANITIZER
    GTEST_SKIP() << "ThreadSanitizer's runtime locks itself up on a bus error inside the atomic operation it wraps; "
                    "the plain and the AddressSanitizer builds run this case";
#endif
    const char* directory = std::getenv(private_lock_variable);
    ASSERT_NE(directory, nullptr) << "the test launcher gives each test a lock of its own";
    const std::string file = std::string(directory) + "/" + lock_file_name;
    controller_session waiter_sim, newcomer_sim;
    // Opened before the hold: opening takes the lock too.
    child_process waiter(DCAXIS_CLIENT_PROGRAM, {"stop-at-line", waiter_sim.path()});
    const std::string opened = waiter.read_line();
    ASSERT_EQ(opened.rfind("opened ", 0), 0u) << opened;
    const std::string waiter_pid = opened.substr(7);
    slow_holder holder("split 1 900");
    waiter.write_line("go");
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!asleep_on_the_mark_of(waiter_pid, file) && !has_ended(waiter_pid) &&
           std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(asleep_on_the_mark_of(waiter_pid, file)) << "the waiter never waited for the holder's mark";
    ASSERT_EQ(::truncate(file.c_str(), 0), 0);
    child_process newcomer(helper_program(), {"hammer", newcomer_sim.path(), "3"});
    EXPECT_EQ(newcomer.read_line(), "ok 3");
    EXPECT_EQ(holder.finish(), "done 0");
    EXPECT_EQ(waiter.read_line(), "done 0");
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(waiter.wait(), 0);
    EXPECT_EQ(newcomer.wait(), 0);
    const std::string lines = holder.error_output() + waiter.error_output() + newcomer.error_output();
    EXPECT_GE(count_of(lines, "replaced the damaged lock file " + file + " ("), 1) << lines;
    expect_none_of(lines, {"Force unlocking semaphore!"});
    struct stat made{};
    ASSERT_EQ(::stat(file.c_str(), &made), 0);
    EXPECT_EQ(made.st_size, static_cast<off_t>(sizeof(platform::lock_file)));
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint32_t format = 0;
    EXPECT_EQ(::pread(fd, &format, sizeof format, 0), static_cast<ssize_t>(sizeof format));
    ::close(fd);
    EXPECT_EQ(format, platform::lock_file_format) << "the file at the path is still the damaged one";
}

}  // namespace
}  // namespace dcaxis::test
