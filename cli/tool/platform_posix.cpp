#include <fcntl.h>
#include <unistd.h>

#include "cli/tool/platform.h"

namespace dcaxis::cli {

std::FILE* silence_standard_error() {
    const int original = ::dup(2);
    if (original < 0) return nullptr;
    const int null_device = ::open("/dev/null", O_WRONLY);
    if (null_device < 0 || ::dup2(null_device, 2) < 0) {
        ::close(original);
        return nullptr;
    }
    ::close(null_device);
    ::fcntl(original, F_SETFD, FD_CLOEXEC);
    return ::fdopen(original, "w");
}

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

void prepare_terminal() {}

}  // namespace dcaxis::cli
