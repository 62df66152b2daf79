// Child processes on Windows: CreateProcess with pipes for the three standard
// streams. The child's input stays open while the object lives, unless closed.
#include <windows.h>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace dcaxis::test {
namespace {

// One argument as the C runtime's command-line parser reads it back:
// backslashes are literal except before a quote.
std::string quoted(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(2 * backslashes, '\\');
    out.push_back('"');
    return out;
}

void close_handle(HANDLE& handle) {
    if (handle != nullptr) ::CloseHandle(handle);
    handle = nullptr;
}

// A pipe whose one end the child inherits.
bool make_pipe(HANDLE* read_end, HANDLE* write_end, bool child_reads) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    if (!::CreatePipe(read_end, write_end, &inheritable, 0)) return false;
    return ::SetHandleInformation(child_reads ? *write_end : *read_end, HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace

struct child_process::impl {
    HANDLE process = nullptr;
    HANDLE input = nullptr;
    HANDLE out = nullptr;
    HANDLE err = nullptr;
    std::string buffered;
    bool ended = false;
    DWORD exit_code = 0;
};

child_process::child_process(const std::string& program, const std::vector<std::string>& arguments)
    : impl_(std::make_unique<impl>()) {
    HANDLE child_in = nullptr, child_out = nullptr, child_err = nullptr;
    if (!make_pipe(&child_in, &impl_->input, true) || !make_pipe(&impl_->out, &child_out, false) ||
        !make_pipe(&impl_->err, &child_err, false)) {
        ADD_FAILURE() << "CreatePipe failed: " << ::GetLastError();
        return;
    }
    std::string command_line = quoted(program);
    for (const auto& argument : arguments) command_line += " " + quoted(argument);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    startup.hStdError = child_err;
    PROCESS_INFORMATION started{};
    // Wine now and then refuses a start with ERROR_INTERNAL_ERROR when its
    // server is busy with another start; a second try goes through.
    BOOL created = FALSE;
    for (int attempt = 0; attempt < 3 && !created; ++attempt) {
        created = ::CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                   &startup, &started);
        if (!created && ::GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    if (created) {
        impl_->process = started.hProcess;
        ::CloseHandle(started.hThread);
    } else {
        ADD_FAILURE() << "cannot start " << program << ": error " << ::GetLastError();
    }
    // Only the child holds these ends now, so its exit ends our reads.
    close_handle(child_in);
    close_handle(child_out);
    close_handle(child_err);
}

child_process::~child_process() {
    if (impl_->process != nullptr && !impl_->ended) {
        kill();
        wait();
    }
    close_handle(impl_->process);
    close_handle(impl_->input);
    close_handle(impl_->out);
    close_handle(impl_->err);
}

std::string child_process::read_line() {
    for (;;) {
        const auto end = impl_->buffered.find('\n');
        if (end != std::string::npos) {
            std::string line = impl_->buffered.substr(0, end);
            impl_->buffered.erase(0, end + 1);
            // The child's C runtime writes its line feeds as CR LF.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        char chunk[256];
        DWORD n = 0;
        if (impl_->out == nullptr || !::ReadFile(impl_->out, chunk, sizeof chunk, &n, nullptr) || n == 0) {
            std::string rest;
            rest.swap(impl_->buffered);
            return rest;
        }
        impl_->buffered.append(chunk, n);
    }
}

void child_process::write_line(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    if (impl_->input == nullptr ||
        !::WriteFile(impl_->input, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size())
        ADD_FAILURE() << "cannot write to the child's input: error " << ::GetLastError();
}

void child_process::close_input() { close_handle(impl_->input); }

void child_process::kill() {
    if (impl_->process != nullptr && !impl_->ended) ::TerminateProcess(impl_->process, 137);
}

int child_process::wait() {
    if (impl_->process == nullptr) return -1;
    if (!impl_->ended) {
        ::WaitForSingleObject(impl_->process, INFINITE);
        ::GetExitCodeProcess(impl_->process, &impl_->exit_code);
        impl_->ended = true;
    }
    return static_cast<int>(impl_->exit_code);
}

std::string child_process::error_output() {
    wait();
    std::string all;
    char chunk[512];
    DWORD n = 0;
    while (impl_->err != nullptr && ::ReadFile(impl_->err, chunk, sizeof chunk, &n, nullptr) && n > 0)
        all.append(chunk, n);
    return all;
}

namespace {

// The helpers are built into the same folder as the tests.
std::string beside_the_tests(const char* name) {
    char path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameA(nullptr, path, sizeof path);
    std::string program(path, length);
    return program.substr(0, program.find_last_of("\\/") + 1) + name;
}

}  // namespace

std::string helper_program() { return beside_the_tests("test_helper.exe"); }
std::string load_helper_program() { return beside_the_tests("load_helper.exe"); }

}  // namespace dcaxis::test
