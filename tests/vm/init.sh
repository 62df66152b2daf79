#!/bin/busybox sh
# The guest's first process: the file systems the library needs (sysfs for
# discovery, devtmpfs for the ports, root's home for the library's lock; /tmp
# stays the initramfs's own, where a build under /tmp keeps the library), the
# USB drivers from the Debian kernel's modules, then the cases. Powers off
# whatever happens, so that QEMU ends with the guest.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/shm
mount -t tmpfs shm /dev/shm
# The library keeps its lock in the user's home, as the password database
# names it: root's, on a tmpfs of its own.
mkdir -p /etc /root
echo 'root:x:0:0:root:/root:/bin/sh' >/etc/passwd
mount -t tmpfs home /root
exec 0</dev/console 1>/dev/console 2>&1
# The library keeps its lock in the user's home as the password database names it.
mkdir -p /etc /root
echo "root:x:0:0:root:/root:/bin/sh" > /etc/passwd

# In dependency order, as the host worked it out from each module's own list.
while read -r module; do
    insmod "/modules/$module" || echo "@@guest insmod failed: $module"
done < /modules/order
# configfs is one of the modules: mounted once it is in (mounted before, every
# mkdir there fails). The cases make the ACM gadget there themselves.
mkdir -p /sys/kernel/config
mount -t configfs none /sys/kernel/config || echo "@@guest configfs not mounted"
echo "@@guest up"
/dcaxis_vm_cases
echo "@@guest cases ended with status $?"
poweroff -f
