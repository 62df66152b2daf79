#include "tests/support/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/session.h"

namespace dcaxis::test {

stderr_capture::stderr_capture() {
    static int serial = 0;
    path_ = "dcaxis-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".txt";
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 2);
    ::close(file);
}

stderr_capture::~stderr_capture() {
    restore();
    std::remove(path_.c_str());
}

void stderr_capture::restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
}

std::string stderr_capture::text() {
    std::fflush(stderr);
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    // The Windows C runtime's standard error is a text stream: it writes every
    // line feed as CR LF. Undone here, so that the text is what the library
    // wrote (a CR of its own, as in the system's texts, stays).
    if (running_under_wine()) {
        std::size_t at = 0;
        while ((at = text.find("\r\n", at)) != std::string::npos) text.erase(at++, 1);
    }
    return text;
}

std::vector<std::string> stderr_capture::lines() {
    std::vector<std::string> out;
    const std::string all = text();
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace dcaxis::test
