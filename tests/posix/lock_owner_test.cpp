// The lock's semaphore is per user on Linux: one of the same name that belongs
// to someone else is refused like a failed creation, and the library then runs
// without a lock, logging every wait and release it cannot make.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "tests/support/device_fixture.h"

namespace dcaxis::test {
namespace {

std::string semaphore_name() { return "/whwxwE56R81F17BRR7079XAEHY5U." + std::to_string(::geteuid()); }

class foreign_semaphore : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "handing a semaphore to another user needs root";
        ::sem_unlink(semaphore_name().c_str());
        sem_t* planted = ::sem_open(semaphore_name().c_str(), O_CREAT | O_EXCL, 0666, 1);
        ASSERT_NE(planted, SEM_FAILED);
        ::sem_close(planted);
        ASSERT_EQ(::chown(("/dev/shm/sem" + std::string(".") + semaphore_name().substr(1)).c_str(), 65534, 65534), 0);
    }
    void TearDown() override {
        ::sem_unlink(semaphore_name().c_str());
        stderr_capture quiet;
        reset_locks();
    }
};

TEST_F(foreign_semaphore, is_refused_and_the_library_works_without_a_lock) {
    controller_session sim;
    stderr_capture log;
    EXPECT_EQ(reset_locks(), 0);
    EXPECT_EQ(log.text(),
              "locks reset\n"
              "can't create semaphorePermission denied\n"
              "semaphore 0 inited\n"
              "check_lock: no semaphore\n"
              "init done\n");

    stderr_capture calls;
    const int32_t device = open_raw_device(sim.path().c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    EXPECT_EQ(command_stop(device), DCAXIS_OK) << "the command is carried out all the same";
    EXPECT_EQ(hex(sim.last_frame()), "73 74 6F 70");
    const std::string wait_line = "can't wait on semaphore 0 due to Invalid argument\n";
    const std::string post_line = "can't post on semaphore 0 due to Invalid argument\n";
    EXPECT_EQ(calls.text(), wait_line + post_line + wait_line + post_line);
    close_device(device);
}

}  // namespace
}  // namespace dcaxis::test
