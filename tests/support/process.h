// A helper program started by a test, with its standard output and error read
// back through pipes.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace dcaxis::test {

class child_process {
public:
    // Starts `program` with `arguments`; fails the test if it cannot.
    child_process(const std::string& program, const std::vector<std::string>& arguments);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // The next line of the child's standard output, without its line feed;
    // empty at end of output.
    std::string read_line();
    // Writes `line` and a line feed to the child's standard input.
    void write_line(const std::string& line);
    // Ends the child's standard input.
    void close_input();
    // Ends the child at once, as a crash would.
    void kill();
    // Waits for the child to end; its exit code.
    int wait();
    // All the child wrote to standard error (read after it has ended).
    std::string error_output();

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

// Paths of the test helper programs built beside the tests.
std::string helper_program();
std::string load_helper_program();

}  // namespace dcaxis::test
