// The image splitter reads nothing it was not given: each image ends exactly
// where a page without access rights begins, so a read one byte too far ends
// the test with a fault rather than passing unnoticed.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/device_fixture.h"
#include "tests/support/service_support.h"

namespace dcaxis::test {
namespace {

class guarded_image : public device_test {
protected:
    void SetUp() override {
        device_test::SetUp();
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void* pages = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(pages, MAP_FAILED);
        pages_ = static_cast<char*>(pages);
        ASSERT_EQ(::mprotect(pages_ + page_, page_, PROT_NONE), 0);
    }
    void TearDown() override {
        if (pages_) ::munmap(pages_, 2 * page_);
        device_test::TearDown();
    }
    // `text` placed so that its last byte is the last readable one.
    char* place(const std::string& text) {
        char* at = pages_ + page_ - text.size();
        std::memcpy(at, text.data(), text.size());
        return at;
    }

    std::size_t page_ = 0;
    char* pages_ = nullptr;
};

TEST_F(guarded_image, nothing_after_the_closing_line_is_read) {
    // The length claims a whole unreadable page beyond the closing line.
    const char* image = place("q\n");
    EXPECT_EQ(command_update_firmware(device, image, static_cast<int32_t>(2 + page_)), DCAXIS_OK);
    EXPECT_EQ(frame_texts(sim), (std::vector<std::string>{reset_frame, connect_frame, disconnect_frame}));
}

TEST_F(guarded_image, a_line_without_terminator_is_not_searched_past_the_length) {
    stderr_capture log;
    EXPECT_EQ(command_update_firmware(device, place("@0000C000"), 9), DCAXIS_BAD_DATA);
    EXPECT_EQ(command_update_firmware(device, place("31 40"), 5), DCAXIS_BAD_DATA);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"updater: firmware file damaged", "updater: firmware file damaged"}));
}

TEST_F(guarded_image, separators_at_the_end_are_skipped_up_to_the_length) {
    stderr_capture log;
    EXPECT_EQ(command_update_firmware(device, place("\r\n\r\n"), 4), DCAXIS_BAD_DATA);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"updater: firmware file damaged"});
    EXPECT_EQ(frame_texts(sim), std::vector<std::string>{}) << "a damaged image is refused before the reset";
}

}  // namespace
}  // namespace dcaxis::test
