#!/usr/bin/env bash
# The main job: build the library and the dcaxis tool, and drive a virtual
# controller with the tool: list, info, status, a move watched to its end, a
# settings save and load, and a firmware update with its progress bar.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" native
build="$root/build/demo"
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDCAXIS_BUILD_TESTS=OFF &&
       cmake --build "$build" -j "$(nproc)" --target dcaxis-sim dcaxis-cli; } >"$build/build.log" 2>&1; then
    cat "$build/build.log" >&2
    exit 1
fi
dcaxis="$build/cli/dcaxis"
work=$(mktemp -d)

# The simulator prints its port, then serves until its input closes.
coproc SIM { exec "$build/dcaxis-sim" --state 2; }
sim_in=${SIM[1]}
stop_sim() {
    echo quit >&"$sim_in" || true
    wait "$SIM_PID" || true
    rm -rf "$work"
}
trap stop_sim EXIT
read -r _ _ port <&"${SIM[0]}"
echo "virtual controller on $port"

step() {  # shows the command, then runs it quietly (-q: no library diagnostic lines)
    echo
    echo "\$ dcaxis $*"
    "$dcaxis" -q "$@"
}

# Discovery lists ports with a device behind them, which a pty is not; as
# root the demo shows it on a host of its own where the controller is ttyUSB0.
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    echo
    echo "\$ dcaxis list --probe        (on a host whose only serial port, ttyUSB0, is the virtual controller)"
    unshare -m --propagation private "$root/cli/tests/fake_host_linux.sh" "ttyUSB0=$port" -- "$dcaxis" -q list --probe
else
    step list
fi
step -d "$port" info
step -d "$port" status
step -d "$port" move 4000 --watch
step -d "$port" settings save "$work/settings.json"
step -d "$port" settings set move setting1=3000
step -d "$port" settings set move setting1=70000 || echo "(exit $?: the field holds 16 bits; nothing was sent)"
step -d "$port" --raw settings set move setting1=70000 || echo "(exit $?: its low 16 bits went; the controller holds 4464)"
step -d "$port" settings load "$work/settings.json"
step -d "$port" settings get move

# A small image: three sections, each followed by the boot loader's 500 ms.
cat >"$work/firmware.txt" <<'IMAGE'
@0000C000
31 40 00 04 B2 40 80 5A 20 01 D2 43 04 02 D2 43
02 02 3F 40 50 C3 1F 83 FE 23 D2 E3 02 02 F9 3F
@0000D000
00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F
@0000FFFE
00 C0
q
IMAGE
step -d "$port" firmware update "$work/firmware.txt" --backup "$work/backup.json"
step -d "$port" firmware check
