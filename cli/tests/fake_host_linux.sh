#!/bin/bash
# Runs a command on a host whose serial ports are the ones given, for the
# tool's discovery: fake_host_linux.sh NAME=TARGET... -- COMMAND ARGS...
# Each NAME (ttyUSB0, ...) is listed in /sys/class/tty with a backing device,
# and /dev/NAME leads to TARGET (a virtual controller's pty, or nowhere). Only
# this process's own mount namespace sees the change: run it under
# `unshare -m --propagation private` as root.
set -euo pipefail
work=$(mktemp -d)
mkdir -p "$work/tty" "$work/dev"
links=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    name=${1%%=*}
    mkdir "$work/tty/$name"
    ln -s "../../devices/fake/$name" "$work/tty/$name/device"
    links+=("$1")
    shift
done
shift
# A /dev of its own, with what a program needs of the real one.
mount --rbind /dev "$work/dev"
mount -t tmpfs tmpfs /dev
mkdir /dev/pts /dev/shm
mount --rbind "$work/dev/pts" /dev/pts
mount -t tmpfs tmpfs /dev/shm
for node in null zero full random urandom tty; do
    if [ -e "$work/dev/$node" ]; then
        touch "/dev/$node"
        mount --bind "$work/dev/$node" "/dev/$node"
    fi
done
ln -s pts/ptmx /dev/ptmx
for link in "${links[@]}"; do ln -s "${link#*=}" "/dev/${link%%=*}"; done
mount --bind "$work/tty" /sys/class/tty
exec "$@"
