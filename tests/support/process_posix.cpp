/*
 * Starts a program with posix_spawn and talks to it over three pipes, one for each standard
 * stream, whose near ends are kept in `impl`. If a pipe or the start fails, the test is marked
 * failed and `pid` stays at or returns to -1, so that kill() and wait() touch no process. `ended`
 * is set once the child has been reaped and bars further signals and waits, since the system may
 * by then have given its pid to another process. The destructor kills and reaps a child still
 * running before it closes the pipes.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/process.h"

extern char** environ;

namespace dcaxis::test {

struct child_process::impl {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;
    std::string buffered;
    bool ended = false;
    int status = 0;
};

child_process::child_process(const std::string& program, const std::vector<std::string>& arguments)
    : impl_(std::make_unique<impl>()) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's input stays open while the object lives, unless closed.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    // Were the child to keep this write end of its own input, close_input() could never bring it
    // to end of file.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&impl_->pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        ADD_FAILURE() << "cannot start " << program;
        impl_->pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    impl_->in = in[1];
    impl_->out = out[0];
    impl_->err = err[0];
}

child_process::~child_process() {
    if (impl_->pid > 0 && !impl_->ended) {
        kill();
        wait();
    }
    if (impl_->in >= 0) ::close(impl_->in);
    if (impl_->out >= 0) ::close(impl_->out);
    if (impl_->err >= 0) ::close(impl_->err);
}

std::string child_process::read_line() {
    for (;;) {
        const auto end = impl_->buffered.find('\n');
        if (end != std::string::npos) {
            std::string line = impl_->buffered.substr(0, end);
            impl_->buffered.erase(0, end + 1);
            return line;
        }
        char chunk[256];
        const ssize_t n = ::read(impl_->out, chunk, sizeof chunk);
        // End of output and a read error end alike: an unfinished last line is handed out once,
        // then every call gives an empty string. Output "a\nb" reads as "a", "b", "". A blank line
        // also reads as empty.
        if (n <= 0) {
            std::string rest;
            rest.swap(impl_->buffered);
            return rest;
        }
        impl_->buffered.append(chunk, static_cast<std::size_t>(n));
    }
}

void child_process::write_line(const std::string& line) {
    const std::string text = line + "\n";
    if (impl_->in < 0 || ::write(impl_->in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ADD_FAILURE() << "cannot write to the child's input";
}

void child_process::close_input() {
    if (impl_->in >= 0) ::close(impl_->in);
    impl_->in = -1;
}

void child_process::kill() {
    if (impl_->pid > 0 && !impl_->ended) ::kill(impl_->pid, SIGKILL);
}

int child_process::wait() {
    if (impl_->pid > 0 && !impl_->ended) {
        ::waitpid(impl_->pid, &impl_->status, 0);
        impl_->ended = true;
    }
    // A child ended by a signal, as after kill(), has no exit code and gives -1.
    return WIFEXITED(impl_->status) ? WEXITSTATUS(impl_->status) : -1;
}

std::string child_process::error_output() {
    // This blocks until the child ends, so a child that waits for input needs close_input() first.
    // The pipe is drained here, and a second call returns nothing.
    wait();
    std::string all;
    char chunk[512];
    ssize_t n;
    while ((n = ::read(impl_->err, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<std::size_t>(n));
    return all;
}

std::string helper_program() { return DCAXIS_TEST_HELPER; }
std::string load_helper_program() { return DCAXIS_LOAD_HELPER; }

}  // namespace dcaxis::test
