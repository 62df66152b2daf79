#!/bin/busybox sh
# The guest's first process: the file systems the library needs (sysfs for
# discovery, devtmpfs for the ports, a tmpfs on /tmp for the directory of the
# library's lock), the USB drivers from the Debian kernel's modules, then
# the cases. Powers off whatever happens, so that QEMU ends with the guest.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/shm
mount -t tmpfs shm /dev/shm
mount -t tmpfs tmp /tmp
exec 0</dev/console 1>/dev/console 2>&1

# In dependency order, as the host worked it out from each module's own list.
while read -r module; do
    insmod "/modules/$module" || echo "@@guest insmod failed: $module"
done < /modules/order
echo "@@guest up"
/dcaxis_vm_cases
echo "@@guest cases ended with status $?"
poweroff -f
