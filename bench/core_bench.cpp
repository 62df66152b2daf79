// What the core promises beyond the 50 functions, measured: every figure a
// ratio against a baseline of the same run, printed beside its target; the
// program exits non-zero when a target is missed.
//
//   core scale   status reads per second from N paced virtual controllers
//                (`dcaxis-sim --pace`, 115200 baud) on N threads through the
//                core, N = 1, 8, 32, against N times what one controller
//                alone gives in the same run: each controller has its own
//                lock, so N ports work side by side. Beside it the same N
//                reads by a bare loop of system calls: what the host itself
//                allows N ports at once (a busy host's share of a missed
//                figure), and the core against it.
//   stop         the time from dcaxis_stop_now to the stop frame's arrival at
//                the controller while a status call waits on a silent
//                controller, against the time a plain "stop" takes from its
//                call to its arrival on an idle controller (the pty's own
//                delay). Target: under 5 ms.
//
// Usage: dcaxis_core_bench [--quick] [--sim PATH]
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "dcaxis_core.h"
#include "sim/virtual_controller.h"

namespace {

using namespace dcaxis::bench;

bool all_met = true;

void report(const char* name, double value, double target, bool at_most, const char* baseline) {
    const bool met = std::isfinite(value) && (at_most ? value <= target : value >= target);
    all_met = all_met && met;
    std::printf("%-58s %8.3f  target %s %.3f  (baseline: %s)  %s\n", name, value, at_most ? "<=" : ">=", target,
                baseline, met ? "met" : "MISSED");
}

// Status reads per second in all, the first `threads` controllers each read
// on a thread of its own for `seconds`.
double status_rate(const std::vector<dcaxis_controller*>& controllers, std::size_t threads, double seconds) {
    return calls_per_second(threads, seconds, [&](std::size_t i) {
        int32_t values[9];
        return dcaxis_read_group(controllers[i], DCAXIS_GROUP_STATUS, values, 9) == DCAXIS_DONE;
    });
}

// The same reads by hand, with nothing of the library.
double bare_status_rate(const std::vector<std::string>& paths, std::size_t threads, double seconds) {
    std::vector<std::unique_ptr<bare_port>> ports;
    for (std::size_t i = 0; i < threads; ++i) ports.push_back(std::make_unique<bare_port>(paths[i]));
    return calls_per_second(threads, seconds, [&](std::size_t i) { return ports[i]->ok() && ports[i]->read_status(); });
}

void core_scale(const std::string& simulator, bool quick) {
    constexpr int most = 32;
    simulator_process sims(simulator, {"--pace"}, most);
    std::vector<dcaxis_controller*> controllers;
    for (const std::string& path : sims.paths()) {
        dcaxis_controller* controller = nullptr;
        if (dcaxis_open(path.c_str(), 1, &controller, nullptr) == DCAXIS_DONE) controllers.push_back(controller);
    }
    if (controllers.size() != most) {
        std::fprintf(stderr, "core scale: %zu of %d paced controllers opened\n", controllers.size(), most);
        report("core scale: 32 controllers / 32 x one", NAN, 0.9, false, "one controller alone");
        return;
    }
    // One controller alone, N through the core and N by the bare loop, in
    // turns, each figure the median of its rounds: the host's load drifts,
    // and each ratio compares figures taken side by side.
    const double seconds = quick ? 0.5 : 1.5;
    const int rounds = quick ? 3 : 5;
    for (const std::size_t n : {std::size_t{1}, std::size_t{8}, std::size_t{32}}) {
        std::vector<double> one, core, bare;
        for (int round = 0; round < rounds; ++round) {
            one.push_back(status_rate(controllers, 1, seconds));
            core.push_back(status_rate(controllers, n, seconds));
            bare.push_back(bare_status_rate(sims.paths(), n, seconds));
        }
        const double alone = median(one), through_core = median(core), by_hand = median(bare);
        std::printf("core scale: %zu controllers on %zu threads: %.1f status reads/s; one alone %.1f/s; "
                    "the bare loop on the same %zu: %.1f/s\n",
                    n, n, through_core, alone, n, by_hand);
        const std::string name = "core scale: " + std::to_string(n) + " controllers / " + std::to_string(n) + " x one";
        report(name.c_str(), through_core / (static_cast<double>(n) * alone), 0.9, false,
               "one controller alone, same run");
        const std::string against_bare =
            "core scale: " + std::to_string(n) + " controllers / bare loop on " + std::to_string(n);
        report(against_bare.c_str(), through_core / by_hand, 0.9, false, "the bare loop, same controllers");
    }
    for (dcaxis_controller* controller : controllers) dcaxis_close(controller);
}

// When the controller received the first frame it answered after its first
// `answered` ones that came at `from` or later (it notes a frame once its
// reply is out).
steady::time_point arrival(dcaxis::sim::virtual_controller& sim, std::size_t answered, steady::time_point from) {
    const auto deadline = steady::now() + std::chrono::seconds(5);
    for (;;) {
        const auto intervals = sim.engine().busy_intervals();
        for (std::size_t i = answered; i < intervals.size(); ++i)
            if (intervals[i].received >= from) return intervals[i].received;
        if (steady::now() > deadline) return steady::time_point{};
        std::this_thread::yield();
    }
}

void stop_latency(bool quick) {
    dcaxis::sim::virtual_controller sim;
    dcaxis_controller* controller = nullptr;
    if (dcaxis_open(sim.path().c_str(), 1, &controller, nullptr) != DCAXIS_DONE ||
        dcaxis_set_timeout(controller, 10000) != DCAXIS_DONE) {
        report("stop: dcaxis_stop_now to the frame's arrival, ms", NAN, 5.0, true, "a plain stop");
        return;
    }
    const int rounds = quick ? 10 : 40;
    std::vector<double> cut_ms, plain_ms;
    for (int round = 0; round < rounds; ++round) {
        // The baseline: a plain "stop" on the idle controller, call to arrival.
        std::size_t answered = sim.engine().busy_intervals().size();
        const auto called = steady::now();
        if (dcaxis_command(controller, DCAXIS_STOP) != DCAXIS_DONE) break;
        plain_ms.push_back(1000 * seconds_between(called, arrival(sim, answered, called)));

        // A status call waiting on a silent controller, cut by the stop.
        sim.control("fault silence");
        const std::size_t frames = sim.engine().frames().size();
        answered = sim.engine().busy_intervals().size();
        std::thread waiting([controller] {
            int32_t values[9];
            dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values, 9);
        });
        sim.engine().await_frames(frames + 1, std::chrono::milliseconds(5000));
        const auto stopped = steady::now();
        dcaxis_stop_now(controller);
        sim.engine().await_frames(frames + 2, std::chrono::milliseconds(5000));
        waiting.join();
        cut_ms.push_back(1000 * seconds_between(stopped, arrival(sim, answered, stopped)));
    }
    dcaxis_close(controller);
    const double cut = median(cut_ms), plain = median(plain_ms);
    std::printf("stop: %.3f ms from dcaxis_stop_now to the frame at the controller (median of %zu); "
                "a plain stop on an idle controller %.3f ms\n",
                cut, cut_ms.size(), plain);
    report("stop: dcaxis_stop_now to the frame's arrival, ms", cut, 5.0, true, "absolute");
    std::printf("stop: cut-in / plain stop on an idle controller: %.2f x\n", cut / plain);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = has_flag(argc, argv, "--quick");
    const std::string simulator = simulator_program(argc, argv, DCAXIS_SIM_PROGRAM);
    ::signal(SIGPIPE, SIG_IGN);
    core_scale(simulator, quick);
    stop_latency(quick);
    return all_met ? 0 : 1;
}
