#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <atomic>

#include "cli/ui/platform.h"

namespace dcaxis::ui {
namespace {
// Ctrl-C reaches the tool as SIGINT; Ctrl-Break, closing the console window,
// logging off and shutting down are the host's requests to end.
HANDLE ended = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT) return FALSE;  // the tool's SIGINT handler counts it
    ::SetEvent(ended);
    // Windows ends the process once a close, log-off or shut-down handler
    // returns: give the server the moment it needs to stop.
    if (event != CTRL_BREAK_EVENT) ::Sleep(2000);
    return TRUE;
}

std::wstring wide(const std::string& text) {
    const int count = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(count), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), count);
    return out;
}

std::string narrow(const std::wstring& text) {
    const int count =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(count), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), count, nullptr, nullptr);
    return out;
}

std::string host_name() {
    char name[256] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
}
}  // namespace

void reserve_termination() {
    ended = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ended) ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool termination_requested() {
    if (!ended) {
        ::Sleep(100);
        return false;
    }
    return ::WaitForSingleObject(ended, 100) == WAIT_OBJECT_0;
}

std::vector<std::string> machine_names() {
    const std::string name = host_name();
    if (name.empty()) return {};
    // A name that does not resolve here would be printed as an address
    // that leads nowhere.
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return {};
    std::vector<std::string> names{name};
    if (found->ai_canonname && name != found->ai_canonname) names.emplace_back(found->ai_canonname);
    ::freeaddrinfo(found);
    return names;
}

std::vector<std::string> machine_addresses() {
    // Windows resolves its own name to the addresses of its interfaces.
    std::vector<std::string> addresses{"127.0.0.1", "::1"};
    const std::string name = host_name();
    addrinfo* found = nullptr;
    if (name.empty() || ::getaddrinfo(name.c_str(), nullptr, nullptr, &found) != 0) return addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) addresses.emplace_back(text);
        } else if (entry->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
            if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) addresses.emplace_back(text);
        }
    }
    ::freeaddrinfo(found);
    return addresses;
}

std::string write_private_file(const std::string& name, const std::string& contents) {
    // The user's temporary folder is in the user's profile, which other users
    // cannot enter; a new folder there inherits that.
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) return {};
    std::wstring folder;
    for (unsigned attempt = 0;; ++attempt) {
        folder = std::wstring(temp) + L"dcaxis-ui-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                 std::to_wstring(attempt);
        if (::CreateDirectoryW(folder.c_str(), nullptr)) break;
        if (::GetLastError() != ERROR_ALREADY_EXISTS || attempt == 100) return {};
    }
    const std::wstring path = folder + L"\\" + wide(name);
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ::RemoveDirectoryW(folder.c_str());
        return {};
    }
    DWORD wrote = 0;
    const bool written = ::WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &wrote, nullptr) &&
                         wrote == contents.size();
    ::CloseHandle(file);
    if (!written) {
        ::DeleteFileW(path.c_str());
        ::RemoveDirectoryW(folder.c_str());
        return {};
    }
    return narrow(path);
}

void remove_private_file(const std::string& path) {
    const std::wstring file = wide(path);
    ::DeleteFileW(file.c_str());
    const std::size_t slash = file.rfind(L'\\');
    if (slash != std::wstring::npos) ::RemoveDirectoryW(file.substr(0, slash).c_str());
}

void open_in_browser(const std::string& file, std::function<void(const std::string& why)> failed) {
    // The program the user chose for .html files; 32 and below is a failure.
    const auto opened = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide(file).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (opened <= 32) failed("no program opened the page (ShellExecute: " + std::to_string(opened) + ")");
}

}  // namespace dcaxis::ui
