#!/usr/bin/env bash
# Runs a command (the test command: scripts/test.sh --disturbed comes here)
# while two other users of the library work beside it with the user's real
# lock: a program that calls get_status and command_stop in a loop on one
# virtual controller, and `dcaxis ui` polling another. Neither has a lock of
# its own (DCAXIS_PRIVATE_LOCK_DIR), so a test that still shared their lock
# would meet their calls. At the end each must have kept working all along (its calls
# counted, none failed), and the command's exit status is passed on.
#   scripts/disturb.sh COMMAND [ARGS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
unset DCAXIS_PRIVATE_LOCK_DIR  # the disturbers use the user's real lock
"$root/scripts/setup.sh" native
# shellcheck source=scripts/builds.sh
. "$root/scripts/builds.sh"
native=$(build_dir native)
[ -f "$native/CMakeCache.txt" ] || configure_build native
cmake --build "$native" -j "$(nproc)" --target dcaxis dcaxis-core dcaxis-sim dcaxis-cli >/dev/null
work=$native/disturbers
rm -rf "$work"
mkdir -p "$work"
# The disturbers run from copies, which a rebuild by the command leaves alone:
# the Python package finds the core beside the facade's file, and the tool
# finds it through LD_LIBRARY_PATH before its build's own.
cp "$native/dcaxis-sim" "$native/cli/dcaxis" "$work/"
cp -L "$native/libdcaxis.so" "$work/libdcaxis.so"
cp -L "$native/libdcaxis-core.so" "$work/libdcaxis-core.so"
cp -L "$native/libdcaxis-core.so" "$work/libdcaxis-core.so.0"

coproc SIM { exec "$work/dcaxis-sim" --count 2 --state 2 2>"$work/sim.log"; }
sim_pid=$SIM_PID
# Descriptors of the script's own: no program started below keeps the
# simulator's input open, so closing it here ends the simulator.
exec {sim_in}>&"${SIM[1]}" {sim_out}<&"${SIM[0]}"
eval "exec ${SIM[1]}>&- ${SIM[0]}<&-"
read -r _ _ looped <&"$sim_out"
read -r _ _ polled <&"$sim_out"
control() {  # controller, command: the simulator's answer
    echo "$1 $2" >&"$sim_in"
    local answer
    read -r answer <&"$sim_out"
    echo "$answer"
}
frames_of() { control "$1" frames | tr '|' '\n' | grep -c . || true; }

# get_status and command_stop, over and over, each checked: about 400 calls a
# second (the simulator keeps every frame it receives).
cat >"$work/loop.py" <<'PY'
import signal
import sys
import time

import dcaxis

calls = failures = 0
running = True


def stop(*_):
    global running
    running = False


signal.signal(signal.SIGTERM, stop)
with dcaxis.Controller(sys.argv[1]) as controller:
    while running:
        try:
            controller.status()
            controller.stop()
            calls += 2
            time.sleep(0.005)
        except dcaxis.DcaxisError as error:
            failures += 1
            print(f"failed: {error}", flush=True)
print(f"{calls} calls, {failures} failed", flush=True)
PY
PYTHONPATH=$root/python DCAXIS_LIBRARY=$work/libdcaxis.so \
    /usr/bin/python3 "$work/loop.py" "$looped" >"$work/loop.log" 2>&1 {sim_in}>&- {sim_out}<&- &
loop_pid=$!
LD_LIBRARY_PATH=$work "$work/dcaxis" -q ui --no-browser -d "$polled" >"$work/ui.log" 2>&1 {sim_in}>&- {sim_out}<&- &
ui_pid=$!
stop_all() {
    kill "$loop_pid" "$ui_pid" 2>/dev/null || true
    wait "$loop_pid" "$ui_pid" 2>/dev/null || true
    echo quit >&"$sim_in" 2>/dev/null || true
    exec {sim_in}>&- {sim_out}<&-
    wait "$sim_pid" 2>/dev/null || true
}
trap stop_all EXIT
echo "disturbers: get_status and command_stop in a loop on $looped (pid $loop_pid), dcaxis ui polling $polled (pid $ui_pid)"

status=0
"$@" {sim_in}>&- {sim_out}<&- || status=$?

kept=0
looped_frames=$(frames_of 0)
polled_frames=$(frames_of 1)
kill -TERM "$loop_pid" 2>/dev/null || kept=1
wait "$loop_pid" || kept=1
kill -TERM "$ui_pid" 2>/dev/null || kept=1
wait "$ui_pid" || kept=1
echo
echo "=== the disturbers"
echo "  the loop: $(grep -m1 ' calls, ' "$work/loop.log"); its controller received $looped_frames frames"
echo "  the panel: its controller received $polled_frames frames"
grep -q ', 0 failed$' "$work/loop.log" || kept=1
[ "$looped_frames" -gt 100 ] && [ "$polled_frames" -gt 100 ] || kept=1
if [ $kept -ne 0 ]; then
    echo "*** a disturber stopped or failed: $work"
    cat "$work/loop.log" "$work/ui.log"
    status=1
fi
exit $status
