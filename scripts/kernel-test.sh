#!/usr/bin/env bash
# Whole updates through a real Linux kernel, without USB hardware or KVM:
# boots Debian's own kernel under QEMU (TCG) with a small busybox guest, in
# which tamby-gadget presents the virtual Tamby on dummy_hcd through configfs
# and FunctionFS, and the real tamby-update, in its terminal mode, updates it
# through usbcore, usbfs, udev and libusb.
#
# Usage: scripts/kernel-test.sh [BUILD_DIR]   (default: build/default)
#   KTEST_CASES="whole-update permission"     run only these cases
#
# Prints one line per case and "kernel: N passed, M failed" last; exits
# non-zero when a case failed. Everything comes from Debian packages; the
# downloads are kept in BUILD_DIR/kernel-test/cache, so a second run skips them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build/default}")
work=$build/kernel-test
cache=$work/cache
guest=$work/guest
log=$work/guest.log
mkdir -p "$cache" "$work"

step_start=$EPOCHREALTIME
step() {  # step NAME: how long the step just ended took
  printf 'kernel: %s %.1f s\n' "$1" "$(awk -v a="$step_start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')"
  step_start=$EPOCHREALTIME
}
die() { echo "kernel: $*" >&2; echo "kernel: 0 passed, 1 failed"; exit 1; }

# --- Host packages and the guest's kernel, modules and udev daemon.
"$root/scripts/install-deps.sh" kernel >"$work/install.log" 2>&1 ||
  die "installing the packages failed (see $work/install.log)"
modules="usb-common usbcore udc-core dummy_hcd configfs libcomposite usb_f_fs"
if [ ! -f "$cache/ready" ]; then
  rm -rf "$cache"/*
  kernel_package=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  [ -n "$kernel_package" ] || die "apt knows no linux-image-amd64 (run apt-get update)"
  download() { (cd "$cache" && apt-get download "$@" 2>&1 | grep -v '^W: Download is performed unsandboxed'); }
  download "$kernel_package" udev >"$work/download.log" ||
    { apt-get update >>"$work/download.log" 2>&1 && download "$kernel_package" udev >>"$work/download.log"; } ||
    die "downloading $kernel_package and udev failed (see $work/download.log)"
  # Only the kernel and the USB modules: the package holds 400 MB.
  patterns=("./boot/vmlinuz-*")
  for m in $modules; do patterns+=("*/$m.ko"); done
  mkdir -p "$cache/kernel" "$cache/udev"
  dpkg-deb --fsys-tarfile "$cache"/linux-image-*.deb | tar -x -C "$cache/kernel" --wildcards "${patterns[@]}"
  dpkg-deb --fsys-tarfile "$cache"/udev_*.deb | tar -x -C "$cache/udev" ./bin/udevadm
  python3 "$root/tests/kernel/extract_vmlinux.py" "$cache"/kernel/boot/vmlinuz-* "$cache/vmlinux"
  rm -f "$cache"/*.deb
  touch "$cache/ready"
fi
step download

# --- The project's programs.
cmake --build "$build" --target tamby-update tamby-gadget >"$work/build.log" 2>&1 ||
  die "building the programs failed (see $work/build.log)"
image=$(sed -n 's/^TAMBY_OS_IMAGE:FILEPATH=\(..*\)$/\1/p' "$build/CMakeCache.txt")
image=${image:-$build/os_image/tamby_os_image.bin}
rules=$build/packaging/70-tamby-update.rules
vendor=$(sed -n 's/.*ATTR{idVendor}=="\([0-9a-f]*\)".*/\1/p' "$rules")
[ -f "$image" ] && [ -n "$vendor" ] || die "no image container or udev rule in $build"

# --- The guest: busybox, udevd, the modules, the programs with their
# libraries, a user, the rules, as an uncompressed initramfs.
rm -rf "$guest"
mkdir -p "$guest"/{bin,dev,proc,sys,run,tmp,etc,lib/modules,test/rules}
cp /bin/busybox "$guest/bin/"
cp "$cache/udev/bin/udevadm" "$guest/bin/"
ln -s udevadm "$guest/bin/udevd"
for m in $modules; do find "$cache/kernel/lib/modules" -name "$m.ko" -exec cp {} "$guest/lib/modules/" \;; done
echo "$modules" >"$guest/lib/modules/load-order"
strip --strip-debug -o "$guest/bin/tamby-update" "$build/app/tamby-update"
strip --strip-debug -o "$guest/bin/tamby-gadget" "$build/tools/tamby-gadget"
for program in "$guest/bin/udevadm" "$guest/bin/tamby-update" "$guest/bin/tamby-gadget"; do
  ldd "$program" | grep -q 'not found' && die "$(basename "$program"): $(ldd "$program" | grep 'not found' | head -1)"
  ldd "$program" | awk '/=> \// { print $3 } /^\t\/lib/ { print $1 }' | while read -r lib; do
    [ -e "$guest$lib" ] || { mkdir -p "$guest$(dirname "$lib")"; cp -L "$lib" "$guest$lib"; }
  done
done
cp "$root/tests/kernel/guest_init.sh" "$guest/init"
cp "$root/tests/kernel/guest_cases.sh" "$guest/test/"
cp "$image" "$guest/test/os_image.bin"
cp "$rules" "$guest/test/rules/"
{
  echo '# The kernel test only: uaccess needs a logind seat, which the guest has'
  echo '# not; the same match gives the test user access through a group.'
  grep -v '^#' "$rules" | sed 's/TAG+="uaccess"/GROUP="tamby", MODE="0660"/'
} >"$guest/test/rules/71-tamby-test-access.rules"
printf 'VENDOR=%s\nUSER_NAME=player\n' "$vendor" >"$guest/test/config"
printf 'root:x:0:0:root:/tmp:/bin/sh\nplayer:x:1000:1000:player:/tmp:/bin/sh\n' >"$guest/etc/passwd"
printf 'root:x:0:\nplayer:x:1000:\ntamby:x:1001:player\n' >"$guest/etc/group"
(cd "$guest" && find . | busybox cpio -o -H newc 2>/dev/null) >"$work/initramfs.cpio"
step build

# --- Boot and run the cases. The console is read line by line as it comes.
passed=0
failed=0
rm -f "$work/summary"
timeout "${KTEST_TIMEOUT:-2400}" qemu-system-x86_64 -accel tcg -m 1024 -smp 1 \
  -nographic -no-reboot -nodefaults -serial stdio -display none \
  -kernel "$cache/vmlinux" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 loglevel=3 ${KTEST_CASES:+KTEST_CASES=\"$KTEST_CASES\"}" \
  </dev/null 2>&1 | tee "$log" | {
  while IFS= read -r line; do
    line=${line%$'\r'}
    case $line in
      *KTEST-BOOTED*) step boot ;;
      "KTEST "*) echo "kernel: ${line#KTEST }" ;;
      KTEST-LOG*) echo "    ${line#KTEST-LOG }" ;;
      KTEST-NOTE*) echo "kernel: note: ${line#KTEST-NOTE }" ;;
      KTEST-SUMMARY*) set -- ${line#KTEST-SUMMARY }; echo "$1 $2" >"$work/summary" ;;
    esac
  done
}
if [ -f "$work/summary" ]; then
  read -r passed failed <"$work/summary"
  rm -f "$work/summary"
else
  echo "kernel: the guest did not finish its cases (console in $log)"
  failed=$((failed + 1))
fi
step "guest in all"
echo "kernel: $passed passed, $failed failed"
[ "$failed" = 0 ]
