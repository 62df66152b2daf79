// Captures what the library writes to standard error while the object lives.
#pragma once

#include <string>
#include <vector>

namespace dcaxis::test {

class stderr_capture {
public:
    stderr_capture();
    ~stderr_capture();
    stderr_capture(const stderr_capture&) = delete;
    stderr_capture& operator=(const stderr_capture&) = delete;

    // Everything written so far (the capture goes on).
    std::string text();
    // The same, split at line feeds; a trailing line feed ends the last line.
    std::vector<std::string> lines();

private:
    void restore();
    int saved_ = -1;
    std::string path_;
};

}  // namespace dcaxis::test
