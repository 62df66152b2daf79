// The exit codes of the dcaxis tool, for scripts. `dcaxis --help` lists them.
#pragma once

namespace dcaxis::cli {

enum exit_code : int {
    exit_ok = 0,
    exit_bad_arguments = 1,    // the command line or a file it names is not usable; nothing was sent
    exit_failed = 2,           // the controller did not do what was asked (the message says why)
    exit_no_device = 3,        // no controller at the path, with the serial number, or at all
    exit_several_devices = 4,  // more than one controller matches: name one with -d or -s
    exit_interrupted = 130,    // Ctrl-C ended it before it was done (as a shell reports SIGINT)
};

inline constexpr const char* exit_codes_help =
    "Exit codes:\n"
    "  0  success\n"
    "  1  bad arguments (or an unusable file): nothing was sent\n"
    "  2  the operation failed: no answer or wrong echo, checksum mismatch, device lost,\n"
    "     or a setting the controller holds differently from what was asked\n"
    "  3  no such device\n"
    "  4  several devices match: choose one with -d PATH or -s SERIAL\n"
    "  130  interrupted: Ctrl-C ended a watched move before the target, or a firmware update\n"
    "     before it began (nothing was sent then)\n";

}  // namespace dcaxis::cli
