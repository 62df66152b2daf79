#!/usr/bin/env bash
# The adapter's udev rule, run by this machine's udev (`udevadm test`, which
# reads the rules, applies them to one device and prints the outcome):
#   - as shipped, it parses without a complaint and leaves a tty that is no
#     USB adapter alone;
#   - with its adapter match pointed at a tty this machine has, and the serial
#     number the USB properties would give, it tags the port for the logged-in
#     user, tells ModemManager to ignore it and links /dev/dcaxis-SERIAL;
#   - a misspelt key is complained about, so a broken rule cannot pass.
# No machine here has the adapter itself, so the USB id match is not exercised;
# Debian 12's udev (252) has no `udevadm verify`.
#   check_udev_rule.sh RULE_FILE
# udevadm test creates links under /dev and writes /run/udev: it runs in a
# mount namespace of its own with both on tmpfs, so needs root (77: skipped).
set -euo pipefail
rule=$1

if [ "${DCAXIS_UDEV_NAMESPACE:-}" != 1 ]; then
    command -v udevadm >/dev/null || { echo "skipped: no udevadm"; exit 77; }
    [ "$(id -u)" -eq 0 ] || { echo "skipped: udevadm test in a namespace of its own needs root"; exit 77; }
    [ -e /sys/class/tty/tty ] || { echo "skipped: no /sys/class/tty/tty to test on"; exit 77; }
    DCAXIS_UDEV_NAMESPACE=1 exec unshare -m --propagation private "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/rules" "$work/none"
# Only the rule under test: the machine's own rules would also act on the device.
mount --bind "$work/rules" /etc/udev/rules.d
mount --bind "$work/none" /usr/lib/udev/rules.d
mount -t tmpfs tmpfs /dev
mkdir -p /run/udev && mount -t tmpfs tmpfs /run/udev

shipped="$work/shipped.rules"
cp "$rule" "$shipped"
# The same rule matching the machine's /dev/tty, with the adapter's serial number set.
matching="$work/matching.rules"
sed -e 's/^SUBSYSTEMS=="usb", ATTRS{idVendor}=="[0-9a-f]*", ATTRS{idProduct}=="[0-9a-f]*", GOTO="dcaxis_adapter"$/KERNEL=="tty", GOTO="dcaxis_adapter"/' \
    -e 's/^IMPORT{builtin}="usb_id"$/ENV{ID_SERIAL_SHORT}="A10K3X2Q"/' "$rule" >"$matching"
misspelt="$work/misspelt.rules"
sed -e 's/^TAG+="uaccess"/TAGG+="uaccess"/' "$rule" >"$misspelt"
for variant in "$matching" "$misspelt"; do
    if cmp -s "$rule" "$variant"; then
        echo "FAILED: $rule no longer has the lines this test changes"
        exit 1
    fi
done

failures=0
# file # what the outcome must show (;-separated) # what it must not show # case
# udev's complaints about a rule line: "FILE:LINE Invalid ...", "... ignoring".
complaint='70-dcaxis.rules:[0-9]* \(Invalid\|.*ignoring\|.*[Ff]ailed\)'
cases=(
    "$shipped##TAGS=:uaccess:;ID_MM_DEVICE_IGNORE=1;/dev/dcaxis-;$complaint#as shipped: parses, leaves a tty that is no adapter alone"
    "$matching#TAGS=:uaccess:;ID_MM_DEVICE_IGNORE=1;DEVLINKS=/dev/dcaxis-A10K3X2Q#$complaint#the adapter: user access, no ModemManager, a link by serial number"
    "$misspelt#70-dcaxis.rules:[0-9]* Invalid key 'TAGG'##a misspelt key is reported"
)
for entry in "${cases[@]}"; do
    IFS='#' read -r file musts nots name <<<"$entry"
    cp "$file" "$work/rules/70-dcaxis.rules"
    outcome=$(udevadm test --action=add /sys/class/tty/tty 2>&1) || true
    ok=yes
    IFS=';' read -r -a must_list <<<"$musts"
    IFS=';' read -r -a not_list <<<"$nots"
    for must in "${must_list[@]}"; do
        printf '%s\n' "$outcome" | grep -q -- "$must" || { echo "  missing: $must"; ok=no; }
    done
    for not in "${not_list[@]}"; do
        ! printf '%s\n' "$outcome" | grep -q -- "$not" || { echo "  unexpected: $not"; ok=no; }
    done
    if [ $ok = yes ]; then
        echo "ok: $name"
    else
        echo "FAILED: $name"
        printf '%s\n' "$outcome" | grep -E 'dcaxis|TAGS|ID_MM|DEVLINKS|Invalid' | sed 's/^/    /'
        failures=$((failures + 1))
    fi
done
[ $failures -eq 0 ]
