// dcaxis-sim: virtual controllers on pseudo-terminals, for working without
// hardware; or, with --spy, a tracing go-between for a real controller. The
// options, the exit codes, the status fields and the control language are
// all in --help.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/control.h"
#include "sim/control_server.h"
#include "sim/line_buffer.h"
#include "sim/spy.h"
#include "sim/store_file.h"
#include "sim/trace.h"
#include "sim/virtual_controller.h"
#include "include/dcaxis_version.h"

namespace {

using namespace dcaxis::sim;

// The exit codes.
constexpr int exit_ok = 0;
constexpr int exit_bad_arguments = 1;
constexpr int exit_start_failed = 2;
constexpr int exit_failed_while_running = 3;

// This is a printf format whose one %s takes the control language's usage text, so a literal
// percent sign added here must be doubled.
const char* const footer = R"(Exit codes:
  0  standard input ended, "quit" was read, or SIGINT/SIGTERM/SIGHUP arrived
  1  bad arguments
  2  could not start: no pty, a link or the store or the trace file could not
     be made, the spy's port could not be opened
  3  failed while running: the spy's port went away, the store could not be
     written

Output: one line "controller N PATH" per controller, PATH its pty or, with
--link, its link (the pty is then what "N path" answers), then one answer
line per control command.

Control commands, one per line on standard input: "N COMMAND" for controller
N, or a bare COMMAND for controller 0:
%s
Motion follows the move group ("gmov"/"smov", setting1-3): setting1 the speed
in tens of steps per second, setting2 the acceleration and setting3 the
deceleration in hundreds of steps per second per second (0: at once; the
factory values 2000 0 0 run at 20000 steps per second without ramps). "move"
and "movr" run to a position, "left"/"rigt" run until "stop", "home" runs to
position 0; "stop" halts at once, "zero" makes the position 0.

The status record and telemetry, as the public header names their fields:
  state     controller state (1-3 ready)
  status1   1 while the axis moves, 0 when it stands
  status2   flags: bit 0 set while the axis moves
  status3   position, steps
  status4   speed, tens of steps per second, signed (+ right, - left)
  status5   supply voltage, tenths of a volt (240)
  status6   motor current, mA (850 moving, 40 standing)
  status7   board temperature, tenths of a degree (315)
  chart  value1 position (low 16 bits), value2 speed as status4,
         value3 motor current
  analog value11 speed as status4, value12 position (low 15 bits)

The store (--store FILE) is one JSON file with a section per controller
("controllers": {"0": {...}, "1": {...}}): the settings groups as saved by
"save" (raw payloads in hex by GET code), "serial_number" (what "gser"
reports; edit it to tell controllers apart), "serial_setting" (the last
"sser", as saved), the boot loader's "firmware" and "key". Start-up and "read"
load it; "save", a key write and a kept or erased firmware image write it.

Examples:
  dcaxis-sim --link /tmp/dcaxis --store ~/.dcaxis-sim.json --trace
  dcaxis-sim --count 2 --pace --turnaround 500 --trace /tmp/frames.txt
  dcaxis-sim --fault bad-crc:0.05 --fault silence:0.01 --seed 7
  dcaxis-sim --spy /dev/ttyACM0 --link /tmp/dcaxis-spy --trace
)";

// One parsed --fault. Every controller gets the whole list, in the order of the command line.
struct fault_option {
    reply_fault::kind_t kind;
    double rate;
};

// "KIND[:RATE]", RATE a share of replies in (0, 1]; 0.05 when left out.
std::optional<fault_option> parse_fault_option(const std::string& text, std::string& error) {
    // Without a colon, find gives npos and substr takes the whole text as the name.
    const std::size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    const auto kind = fault_named(name);
    // "none" is a known name, but it is refused here as unknown because drawing it at random would
    // change nothing.
    if (!kind || *kind == reply_fault::none) {
        error = "unknown fault " + name;
        return std::nullopt;
    }
    double rate = 0.05;
    if (colon != std::string::npos) {
        try {
            std::size_t used = 0;
            rate = std::stod(text.substr(colon + 1), &used);
            // stod stops at the first character it cannot use: for "0.05x" it uses 4 of 5, so the
            // text is refused.
            if (used != text.size() - colon - 1) throw std::invalid_argument("trailing characters");
        } catch (const std::exception&) {
            // Any text that is no number becomes a rate outside the range, so it ends in the same
            // error as a bad number.
            rate = -1;
        }
        // Written as a negation so that "nan", which stod accepts, fails as well: no comparison
        // with it is true.
        if (!(rate > 0 && rate <= 1)) {
            error = "the rate of " + name + " is no share of replies in (0, 1]: " + text.substr(colon + 1);
            return std::nullopt;
        }
    }
    return fault_option{*kind, rate};
}

// A symbolic link that leads to a pty while the program runs. A link left by
// a run that was killed is replaced; any other file of that name is not.
class stable_link {
public:
    // Makes the link or throws std::runtime_error, in which case no destructor runs and the
    // temporary name has been removed again.
    stable_link(std::string link, const std::string& target) : link_(std::move(link)), target_(target) {
        struct stat existing {};
        // lstat looks at the link itself and not at its target, so a stale link to a pty that is
        // gone still counts as a link.
        if (::lstat(link_.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode))
            throw std::runtime_error(link_ + " exists and is no symbolic link; not replaced");
        // symlink fails on a name that exists, while rename replaces it in one step. Going through
        // a second name means the link is never absent in between.
        const std::string temporary = link_ + ".new";
        ::unlink(temporary.c_str());
        if (::symlink(target.c_str(), temporary.c_str()) != 0 || ::rename(temporary.c_str(), link_.c_str()) != 0) {
            // The reason is copied before unlink, which may overwrite errno.
            const std::string reason = std::strerror(errno);
            ::unlink(temporary.c_str());
            throw std::runtime_error("cannot make the link " + link_ + ": " + reason);
        }
    }
    ~stable_link() {
        // Only our own link: another run may have taken the name since.
        char target[4096];
        const ssize_t length = ::readlink(link_.c_str(), target, sizeof target);
        // readlink writes no terminating null, so the text is built from the returned length. Zero
        // or less means an empty or failed read, and nothing is removed.
        if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == target_) ::unlink(link_.c_str());
    }
    // A copy would remove the link on its destruction while the first object still stood for it.
    stable_link(const stable_link&) = delete;
    stable_link& operator=(const stable_link&) = delete;
    const std::string& path() const { return link_; }

private:
    std::string link_;
    std::string target_;
};

// SIGINT, SIGTERM and SIGHUP as a descriptor, blocked in every thread, so
// that they end the program through its destructors (which remove the links).
int signal_descriptor() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The result is -1 on failure, and callers have to cope with that value.
    return ::signalfd(-1, &signals, SFD_CLOEXEC);
}

// Flushes after every line, because standard output to a pipe is buffered in blocks and a program
// waiting for the answer would not see it.
void answer(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// Lines from standard input until it ends or a signal arrives; false then. A
// line past the bound is answered with an error here and skipped.
class line_reader {
public:
    explicit line_reader(int signals) : signals_(signals) {}
    // Hands out the lines already held before it waits for more, so several commands arriving in
    // one read are answered in turn.
    bool next(std::string& line) {
        while (true) {
            switch (buffer_.next(line)) {
            case line_buffer::taken::line: return true;
            case line_buffer::taken::too_long:
                answer("error line longer than " + std::to_string(line_buffer::max_line) + " bytes");
                continue;
            case line_buffer::taken::nothing: break;
            }
            // At the end of input a last line without a line feed is returned once; rest empties
            // the buffer, so the following call returns false.
            if (ended_) return buffer_.rest(line);
            // poll skips negative descriptors, so with signals_ at -1 only standard input is
            // watched.
            pollfd entries[2] = {{0, POLLIN, 0}, {signals_, POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            // Looked at before standard input, so a signal ends the loop even when more input is
            // waiting.
            if (entries[1].revents) return false;
            char chunk[65536];
            const ssize_t n = ::read(0, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            // A read error counts as the end of input. The loop then goes round once more to
            // deliver what is left.
            if (n <= 0) ended_ = true;
            else buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int signals_;
    line_buffer buffer_;
    bool ended_ = false;
};

// For --background: standard input becomes a pipe that nobody writes to and
// that stays open, so the program neither reads its terminal (a shell would
// stop a background job that does) nor ends when its input does; only the
// signals end it. Returns false when the pipe cannot be made.
bool leave_standard_input(int signals) {
    int unused[2];
    // Without the signal descriptor nothing could end a program whose input never ends, so this is
    // refused.
    if (signals < 0 || ::pipe2(unused, O_CLOEXEC) != 0) return false;
    if (::dup2(unused[0], 0) < 0) return false;
    ::close(unused[0]);
    return true;  // unused[1] stays open until the process ends
}

struct settings {
    int count = 1;
    int state = 2;
    int serve_port = -1;
    std::string wine_prefix;
    std::string link;
    std::string store;
    // Unset when --trace is absent, and then no trace writer is made. A plain string could not
    // tell that from --trace without a FILE.
    std::optional<std::string> trace;
    bool pace = false;
    long turnaround_us = 0;
    std::vector<fault_option> faults;
    // Unset when --seed is absent, so that 0 remains a usable seed.
    std::optional<uint64_t> seed;
    std::string spy;
};

// Runs the spy on this thread while a second one reads standard input. The two meet in a pipe: the
// reader writes one byte to it, and the spy is given its other end as the sign to stop.
int run_spy(const settings& s, trace_writer* trace, int signals) {
    std::unique_ptr<line_spy> spy;
    // Declared after the spy and so destroyed first: the link is gone before the pty it leads to.
    std::unique_ptr<stable_link> link;
    try {
        spy = std::make_unique<line_spy>(s.spy, trace);
        // The "0" keeps the naming of the controllers' links: --link /tmp/x gives /tmp/x0.
        if (!s.link.empty()) link = std::make_unique<stable_link>(s.link + "0", spy->path());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "dcaxis-sim: %s\n", error.what());
        return exit_start_failed;
    }
    answer("controller 0 " + (link ? link->path() : spy->path()));
    // Standard input's end or a signal stops the spy, as it stops the controllers.
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return exit_start_failed;
    std::thread watcher([&] {
        line_reader reader(signals);
        std::string line;
        while (reader.next(line) && line != "quit") answer("error a spy takes no control commands");
        [[maybe_unused]] ssize_t ignored = ::write(stop[1], "s", 1);
    });
    std::string error;
    const int result = spy->run(stop[0], error);
    if (result != 0) {
        std::fprintf(stderr, "dcaxis-sim: %s\n", error.c_str());
        watcher.detach();  // still reading standard input; the process ends now
        return exit_failed_while_running;
    }
    // The pipe is closed only after the watcher has ended, because the watcher writes to it.
    watcher.join();
    ::close(stop[0]);
    ::close(stop[1]);
    return exit_ok;
}

// Starts the controllers, prints their paths, then passes control lines to them until "quit", the
// end of input or a signal. Start-up is all or nothing: an exception at any controller destroys
// those already made and returns before any path is printed.
int run_controllers(const settings& s, trace_writer* trace, int signals) {
    // Declared before the controllers, whose callbacks hold a reference to it, so that it outlives
    // them.
    std::unique_ptr<store_file> store;
    std::vector<std::unique_ptr<virtual_controller>> controllers;
    std::vector<std::unique_ptr<stable_link>> links;
    // Set from the controllers' threads and read by this one, hence atomic.
    std::atomic<bool> store_failed{false};
    uint64_t seed = s.seed ? *s.seed : std::random_device{}();
    // A seed drawn here is reported so that the run's faults can be drawn again with --seed. It
    // goes to standard error, as standard output carries only paths and answers.
    if (!s.faults.empty() && !s.seed) std::fprintf(stderr, "dcaxis-sim: faults drawn with --seed %llu\n",
                                                   static_cast<unsigned long long>(seed));
    try {
        if (!s.store.empty()) store = std::make_unique<store_file>(s.store);
        for (int i = 0; i < s.count; ++i) {
            controller_options options;
            options.paced = s.pace;
            options.turnaround = std::chrono::microseconds(s.turnaround_us);
            options.trace = trace;
            options.index = i;
            auto controller = std::make_unique<virtual_controller>(options);
            protocol_engine& engine = controller->engine();
            engine.set_state(static_cast<uint8_t>(s.state));
            // Each controller draws its own faults, all of them from the one seed.
            engine.seed_random_faults(seed + static_cast<uint64_t>(i));
            for (const fault_option& fault : s.faults) engine.add_random_fault(fault.kind, fault.rate);
            if (store) {
                // Loaded before the callback is set, so loading does not write the store straight
                // back. A controller without a section keeps its built-in values.
                if (auto kept = store->load(i)) engine.load_store(*kept);
                engine.on_store_changed([&store, &store_failed, i](const nonvolatile_store& changed) {
                    std::string error;
                    // A failed save does not stop the controllers; it is reported at once and
                    // shows again in the exit code.
                    if (!store->save(i, changed, error)) {
                        std::fprintf(stderr, "dcaxis-sim: %s\n", error.c_str());
                        store_failed = true;
                    }
                });
            }
            if (!s.link.empty())
                links.push_back(std::make_unique<stable_link>(s.link + std::to_string(i), controller->path()));
            // Moved into the list last, since the link above still needs its path. links is either
            // empty or has one entry for each controller at the same index.
            controllers.push_back(std::move(controller));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "dcaxis-sim: %s\n", error.what());
        return exit_start_failed;
    }
    for (std::size_t i = 0; i < controllers.size(); ++i)
        answer("controller " + std::to_string(i) + " " + (links.empty() ? controllers[i]->path() : links[i]->path()));
    line_reader reader(signals);
    std::string line;
    while (reader.next(line)) {
        // Only the bare word ends the program; "0 quit" goes to controller 0 as a command.
        if (line == "quit") break;
        if (line.empty()) continue;
        std::size_t index = 0;
        if (line[0] >= '0' && line[0] <= '9') {
            // "12 stop" gives index 12 and the command "stop"; "12" alone gives an empty command.
            // A number too large for strtoul comes back as its maximum and is refused below as no
            // controller.
            index = std::strtoul(line.c_str(), nullptr, 10);
            const std::size_t command = line.find_first_not_of("0123456789 ");
            line = command == std::string::npos ? std::string() : line.substr(command);
        }
        if (index >= controllers.size()) answer("error no controller " + std::to_string(index));
        else answer(controllers[index]->control(line));
    }
    controllers.clear();  // no more saves from their threads
    // Read only once the controllers are gone, so a save that fails during shutdown still counts.
    return store_failed ? exit_failed_while_running : exit_ok;
}

}  // namespace

// Parses the options, then takes one of three ways: --serve, --spy or plain controllers. Only the
// last two use the signal descriptor and the trace writer made here.
int main(int argc, char** argv) {
    CLI::App app{
        "dcaxis-sim: virtual controllers on pseudo-terminals. Starts the controllers, prints their\n"
        "port paths, then takes control commands on standard input (or, with --background, none)."};
    app.get_formatter()->column_width(30);
    app.set_version_flag("--version", std::string("dcaxis-sim ") + DCAXIS_VERSION_STRING, "print the version and exit");
    settings s;
    bool background = false;
    auto* background_flag = app.add_flag(
        "--background", background,
        "no control channel: standard input is left unread, and the controllers run until SIGINT, SIGTERM or "
        "SIGHUP (for dcaxis-sim --background &)");
    app.add_option("--count", s.count, "controllers to start (default 1)")->check(CLI::Range(1, 64));
    app.add_option("--state", s.state, "the controllers' state at start (default 2; 1-3 are ready)")
        ->check(CLI::Range(0, 255));
    auto* serve = app.add_option("--serve", s.serve_port,
                                 "serve one controller per connection to 127.0.0.1:PORT (0: any free port), "
                                 "each on a COM port of the wine prefix, until standard input ends")
                      ->check(CLI::Range(0, 65535))
                      ->type_name("PORT");
    auto* prefix = app.add_option("--wine-prefix", s.wine_prefix, "the wine prefix for --serve");
    // Needed in both directions, so giving either option without the other is an error.
    serve->needs(prefix);
    prefix->needs(serve);
    auto* link = app.add_option("--link", s.link,
                                "a symbolic link PATH0, PATH1, ... to each controller's pty, removed at exit")
                    ->type_name("PATH");
    auto* store = app.add_option("--store", s.store, "the controllers' non-volatile store, one JSON file")
                     ->type_name("FILE");
    std::string trace_file;
    auto* trace = app.add_option("--trace", trace_file,
                                 "every frame both ways, time-stamped and decoded, to FILE (default: standard error)")
                      ->expected(0, 1)
                      ->type_name("[FILE]");
    auto* pace = app.add_flag("--pace", s.pace, "every byte at the line's pace: 115200 baud, 11 bits a byte");
    auto* turnaround = app.add_option("--turnaround", s.turnaround_us,
                                      "with --pace: microseconds from a request's last byte to its reply")
                           ->check(CLI::Range(0L, 10'000'000L))
                           ->type_name("US");
    turnaround->needs(pace);
    std::vector<std::string> fault_texts;
    auto* fault = app.add_option("--fault", fault_texts,
                                 "KIND[:RATE]: put the fault KIND (wrong-echo wrong-case bad-crc silence partial "
                                 "split hang-up) on a share RATE of the replies (default 0.05); repeatable; hang-up ends the "
                                 "controller's line for good")
                      ->type_name("KIND[:RATE]");
    uint64_t seed = 0;
    auto* seed_option = app.add_option("--seed", seed, "the seed of the faults' random draws (default: random)");
    seed_option->needs(fault);
    auto* spy = app.add_option("--spy", s.spy,
                               "stand between a program and the real controller on PORT: offer a pty, forward "
                               "every byte unchanged, trace the frames")
                    ->type_name("PORT");
    // CLI11 applies an exclusion both ways, so one call covers each pair. --turnaround and --seed
    // are not listed because they need --pace and --fault, which are.
    for (CLI::Option* other : {link, store, trace, pace, fault}) serve->excludes(other);
    for (CLI::Option* other : {store, pace, fault, app.get_option("--count"), app.get_option("--state")})
        spy->excludes(other);
    spy->excludes(serve);
    serve->excludes(background_flag);
    app.footer([] {
        // The usage text replaces the two characters of %s, so this size holds the result and its
        // terminating null with two bytes to spare.
        std::vector<char> text(std::strlen(footer) + control_language_usage().size() + 1);
        std::snprintf(text.data(), text.size(), footer, control_language_usage().c_str());
        return std::string(text.data());
    });
    try {
        app.parse(argc, argv);
        for (const std::string& text : fault_texts) {
            std::string error;
            const auto parsed = parse_fault_option(text, error);
            // ValidationError is a kind of ParseError, so a bad fault is reported and ends the
            // program like any error CLI11 finds itself.
            if (!parsed) throw CLI::ValidationError("--fault", error);
            s.faults.push_back(*parsed);
        }
    } catch (const CLI::ParseError& error) {
        // exit prints the message and returns 0 for --help and --version. CLI11's other codes are
        // folded into the one for bad arguments.
        const int code = app.exit(error);
        return code == 0 ? exit_ok : exit_bad_arguments;
    }
    if (seed_option->count()) s.seed = seed;
    if (trace->count()) s.trace = trace_file;

    // Leaves before the signals are blocked, so the mask set below does not apply to this mode.
    if (serve->count()) return serve_controllers(s.serve_port, s.wine_prefix);

    // Comes before the trace writer and the controllers, so that any thread they start inherits
    // the blocked signals.
    const int signals = signal_descriptor();
    if (background && !leave_standard_input(signals)) return exit_start_failed;
    std::unique_ptr<trace_writer> writer;
    try {
        if (s.trace) writer = std::make_unique<trace_writer>(*s.trace);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "dcaxis-sim: %s\n", error.what());
        return exit_start_failed;
    }
    // The writer stays owned here and is lent as a plain pointer, null without --trace. It
    // outlives the call, and with it the controllers and the spy.
    return spy->count() ? run_spy(s, writer.get(), signals) : run_controllers(s, writer.get(), signals);
}
