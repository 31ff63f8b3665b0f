#!/bin/busybox sh
# PID 1 of the kernel test's virtual machine: mounts the kernel's file
# systems, loads the USB stack (dummy_hcd as host and device controller, the
# gadget framework, FunctionFS), starts udevd, runs the cases and powers off.
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin HOME=/tmp LANG=C.UTF-8 TMPDIR=/tmp
export LD_LIBRARY_PATH=/lib/x86_64-linux-gnu:/usr/lib/x86_64-linux-gnu
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
exec </dev/console >/dev/console 2>&1  # the archive has no /dev/console
mkdir -p /run /tmp /etc/udev/rules.d
chmod 1777 /tmp
echo "KTEST-BOOTED $(cut -d' ' -f1 /proc/uptime)"
while read -r module parameters; do
  insmod "/lib/modules/$module.ko" $parameters || echo "KTEST-NOTE insmod $module failed"
done </lib/modules/load-order
# libusb hears of devices that come later only through udevd's broadcast.
udevd --daemon || echo "KTEST-NOTE udevd did not start"
sh /test/guest_cases.sh
echo "KTEST-END"
sync
reboot -f
