#!/usr/bin/env bash
# A controller on another machine, reached unchanged through a local pty: the
# virtual controller's port exported by ser2net with the configuration the
# README gives (packaging/remote/ser2net.yaml), socat making the local pty from
# the TCP connection, and the dcaxis tool and a client of the library each
# driving a move and a settings round trip through it. Then the network
# connection drops (ser2net ends) while a call waits for its reply, which must
# report the device lost.
#   check_remote.sh SIMULATOR CLIENT CONFIG TOOL
# Runs in a network namespace of its own (so needs root), where the port
# number is ours alone; exits 77 (skipped) where that or a tool is missing.
set -euo pipefail
sim=$1
client=$2
config=$3
tool=$4

if [ "${DCAXIS_REMOTE_NAMESPACE:-}" != 1 ]; then
    for tool in ser2net socat ip unshare; do
        command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
    done
    [ "$(id -u)" -eq 0 ] || { echo "skipped: a network namespace needs root"; exit 77; }
    DCAXIS_REMOTE_NAMESPACE=1 exec unshare --net "$0" "$@"
fi

# The controller's host at 10.77.0.1: ser2net's address lookup wants an
# interface besides loopback.
ip link set lo up
ip link add dcaxis-lab type veth peer name dcaxis-host
ip addr add 10.77.0.1/30 dev dcaxis-lab
ip addr add 10.77.0.2/30 dev dcaxis-host
ip link set dcaxis-lab up
ip link set dcaxis-host up

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
expect() {  # what, expected, actual
    if [ "$2" = "$3" ]; then
        echo "ok: $1"
    else
        echo "FAILED: $1: expected '$2', got '$3'"
        failures=$((failures + 1))
    fi
}

# The virtual controller, asked over two pipes.
mkfifo "$work/sim.in" "$work/sim.out"
"$sim" --state 2 <"$work/sim.in" >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
exec {to_sim}>"$work/sim.in" {from_sim}<"$work/sim.out"
read -r _ _ controller_pty <&"$from_sim"
ask_sim() { echo "0 $1" >&"$to_sim"; read -r answer <&"$from_sim"; echo "$answer"; }

# ser2net on the controller's host, with the README's configuration.
sed -e "s|accepter: tcp,7001|accepter: tcp,10.77.0.1,7001|" \
    -e "s|/dev/dcaxis-SERIAL|$controller_pty|" "$config" >"$work/ser2net.yaml"
grep -q "tcp,10.77.0.1,7001" "$work/ser2net.yaml" && grep -q "$controller_pty" "$work/ser2net.yaml" ||
    { echo "FAILED: $config no longer has the accepter and device this test replaces"; exit 1; }
ser2net -n -u -c "$work/ser2net.yaml" >"$work/ser2net.log" 2>&1 &
ser2net_pid=$!
pids+=($ser2net_pid)

# socat on the client's side. It connects first (ser2net gives no sign that it
# listens, so socat retries the connection, for up to 10 s) and makes the pty
# then; "starting data transfer loop" says that both ends are up.
mkfifo "$work/socat.err"
socat -d -d "tcp:10.77.0.1:7001,retry=100,interval=0.1" "pty,raw,echo=0,link=$work/dcaxis0" 2>"$work/socat.err" &
socat_pid=$!
pids+=($socat_pid)
exec {from_socat}<"$work/socat.err"
socat_ready=no
while read -r line <&"$from_socat"; do
    echo "$line" >>"$work/socat.log"
    case $line in *"starting data transfer loop"*) socat_ready=yes; break ;; esac
done
expect "socat connected through ser2net" yes "$socat_ready"
# socat keeps logging; its pipe is drained to the end.
cat <&"$from_socat" >>"$work/socat.log" &
pids+=($!)

# The tool, on the local pty, as on any port.
expect "dcaxis move through the tunnel" "move 12000: ok" "$("$tool" -q -d "$work/dcaxis0" move 12000 2>&1)"
"$tool" -q -d "$work/dcaxis0" settings set move setting1=401 setting2=402 setting3=403 >/dev/null 2>&1 || true
expect "dcaxis settings round trip through the tunnel" "401 402 403" \
    "$("$tool" -q -d "$work/dcaxis0" settings get move 2>&1 | awk '/^setting/ { printf "%s%s", sep, $2; sep = " " }')"
expect "the controller holds the tool's move settings" "ok 91 01 92 01 93 01" "$(ask_sim "setting gmov")"
ask_sim clear >/dev/null

# The client, on the local pty.
mkfifo "$work/client.in" "$work/client.out"
"$client" "$work/dcaxis0" <"$work/client.in" >"$work/client.out" 2>"$work/client.err" &
client_pid=$!
pids+=($client_pid)
exec {to_client}>"$work/client.in" {from_client}<"$work/client.out"
read -r opened <&"$from_client" || true
expect "open_device through the tunnel" opened "${opened:-}"
read -r move <&"$from_client" || true
expect "command_move through the tunnel" "move 0" "${move:-}"
read -r settings <&"$from_client" || true
expect "move settings read back" "settings 0 301 302 303" "${settings:-}"
read -r waiting <&"$from_client" || true
expect "the client waits" waiting "${waiting:-}"

# What reached the controller, byte for byte: move 12000 with its CRC, and the
# settings group as the controller now holds it.
frames=$(ask_sim frames)
case $frames in
    *"6D 6F 76 65 E0 2E 00 00 57 ED"*) expect "the move frame reached the controller" yes yes ;;
    *) expect "the move frame reached the controller" "6D 6F 76 65 E0 2E 00 00 57 ED" "$frames" ;;
esac
expect "the controller holds the new move settings" "ok 2D 01 2E 01 2F 01" "$(ask_sim "setting gmov")"

# The network connection drops while a call waits for its reply (the
# controller is told to stay silent, and has the request): ser2net goes, socat
# sees the end of the connection and closes the pty, and the waiting call
# reports the device lost.
expect "the controller forgets the frames so far" ok "$(ask_sim clear)"
ask_sim "silent on" >/dev/null
echo go >&"$to_client"
expect "the status request reached the controller" ok "$(ask_sim "await 1")"
kill "$ser2net_pid"
wait "$ser2net_pid" || true
wait "$socat_pid" || true
read -r status <&"$from_client" || true
expect "the call waiting when the connection dropped reports the device lost" "status -4" "${status:-}"
wait "$client_pid" || true

if [ $failures -ne 0 ]; then
    for log in client.err ser2net.log socat.log sim.err; do
        echo "--- $log"
        cat "$work/$log" 2>/dev/null || true
    done
    exit 1
fi
echo "a controller behind ser2net and socat works through its local pty; a dropped connection is a lost device"
