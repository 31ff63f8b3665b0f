#!/usr/bin/env bash
# Whole updates through a real Linux kernel, without USB hardware or KVM:
# boots Debian's own kernel under QEMU (TCG) with a small busybox guest, in
# which tamby-gadget presents the virtual Tamby on dummy_hcd through configfs
# and FunctionFS, and the real tamby-update, in its terminal mode, updates it
# through usbcore, usbfs, udev and libusb.
#
# Usage: scripts/kernel-test.sh [--fault SPEC]... [--chaos N [--seed S]] [BUILD_DIR]
#                                            (BUILD_DIR: build/default)
#   KTEST_CASES="whole-update permission"     run only these cases
#   --fault SPEC  every gadget of the cases runs with this fault too (the
#               gadget's notation, tamby-gadget --fault help), e.g.
#               max-message-size=65558 or xfr-data#2:slow=15000; repeatable
#   --chaos N   N whole updates instead (after the cases KTEST_CASES names),
#               each with one fault drawn by the seed (random unless given):
#               the cable pulled at any moment, the instrument leaving the
#               bus, a request left unanswered or refused, a USB pipe stalled
#               or NAKing, the interrupt pipe flooding, its identification
#               left unanswered; after each, a clean run must update the
#               instrument
#   KTEST_CHAOS_KINDS="pull stall-bulk-in"    draw the chaos faults from these
#   KTEST_TIMEOUT=SECONDS                     the guest's time limit
#
# Prints one line per case (or chaos run) and "kernel: N passed, M failed"
# last, whatever went wrong; exits non-zero when a case failed. Everything
# comes from Debian packages; the downloads are kept in
# BUILD_DIR/kernel-test/cache, so a second run skips them.
set -euo pipefail
usage() { echo "usage: $0 [--fault SPEC]... [--chaos N [--seed S]] [BUILD_DIR]" >&2; exit 2; }
number() { [[ $1 =~ ^[0-9]{1,9}$ ]] && echo $((10#$1)); }
chaos=
seed=
faults=()
while [ $# -gt 0 ]; do
  case $1 in
    --chaos) [ $# -ge 2 ] && chaos=$(number "$2") && [ "$chaos" -gt 0 ] || usage; shift 2 ;;
    --seed) [ $# -ge 2 ] && seed=$(number "$2") || usage; shift 2 ;;
    --fault) [ $# -ge 2 ] && [[ $2 =~ ^[a-z0-9#:=./-]+$ ]] || usage; faults+=("$2"); shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ -z "$seed" ] || [ -n "$chaos" ] || usage
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build/default}")
work=$build/kernel-test
cache=$work/cache
[ -z "$chaos" ] || seed=${seed:-$((SRANDOM % 1000000))}
run=$work${chaos:+/chaos-$seed}  # the guest, its archive and its console
guest=$run/guest
log=$run/guest.log
mkdir -p "$cache" "$run"
rm -f "$log" "$run/counts" "$run/summary"

# Whatever ends the script (a failed step, QEMU not starting, the time
# limit), its last lines say where it stopped, show the console's end and
# give the count.
passed=0
failed=0
stopped=
set -E
trap 'stopped="line $LINENO: $BASH_COMMAND"' ERR
finish() {
  local rc=$?
  trap - EXIT ERR
  if [ "$rc" != 0 ] && [ "$failed" = 0 ]; then
    echo "kernel: stopped${stopped:+ at $stopped} (exit $rc)"
    failed=1
  fi
  if [ "$failed" != 0 ] && [ -s "$log" ]; then
    echo "kernel: the console's last lines (all of it in $log):"
    tail -n 40 "$log" | tr -d '\r' | sed 's/^/    | /'
  fi
  echo "kernel: $passed passed, $failed failed"
  [ "$failed" = 0 ] && exit 0
  exit 1
}
trap finish EXIT

step_start=$EPOCHREALTIME
step() {  # step NAME: how long the step just ended took
  printf 'kernel: %s %.1f s\n' "$1" "$(awk -v a="$step_start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')"
  step_start=$EPOCHREALTIME
}
die() { echo "kernel: $*" >&2; failed=$((failed + 1)); exit 1; }

# --- Host packages and the guest's kernel, modules and udev daemon.
# The network gets a bound too: half an hour for the packages, a quarter for
# the kernel's.
timeout 1800 "$root/scripts/install-deps.sh" kernel >"$work/install.log" 2>&1 ||
  die "installing the packages failed (see $work/install.log)"
modules="usb-common usbcore usbmon udc-core dummy_hcd configfs libcomposite usb_f_fs"
# The cache is ready when it holds these modules.
if [ "$(cat "$cache/ready" 2>/dev/null)" != "$modules" ]; then
  rm -rf "$cache"/*
  kernel_package=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  [ -n "$kernel_package" ] || die "apt knows no linux-image-amd64 (run apt-get update)"
  download() { (cd "$cache" && timeout 900 apt-get download "$@" 2>&1 | grep -v '^W: Download is performed unsandboxed'); }
  download "$kernel_package" udev >"$work/download.log" ||
    { timeout 900 apt-get update >>"$work/download.log" 2>&1 && download "$kernel_package" udev >>"$work/download.log"; } ||
    die "downloading $kernel_package and udev failed (see $work/download.log)"
  # Only the kernel and the USB modules: the package holds 400 MB.
  patterns=("./boot/vmlinuz-*")
  for m in $modules; do patterns+=("*/$m.ko"); done
  mkdir -p "$cache/kernel" "$cache/udev"
  dpkg-deb --fsys-tarfile "$cache"/linux-image-*.deb | tar -x -C "$cache/kernel" --wildcards "${patterns[@]}"
  dpkg-deb --fsys-tarfile "$cache"/udev_*.deb | tar -x -C "$cache/udev" ./bin/udevadm
  python3 "$root/tests/kernel/extract_vmlinux.py" "$cache"/kernel/boot/vmlinuz-* "$cache/vmlinux"
  rm -f "$cache"/*.deb
  echo "$modules" >"$cache/ready"
fi
step download

# --- The project's programs.
cmake --build "$build" --target tamby-update tamby-gadget capture_compare >"$work/build.log" 2>&1 ||
  die "building the programs failed (see $work/build.log)"
gadget=$build/sim/gadget/tamby-gadget
for spec in ${faults[@]+"${faults[@]}"}; do
  "$gadget" --dry-run --fault "$spec" >/dev/null 2>"$work/fault.log" ||
    die "--fault $spec: $(head -1 "$work/fault.log")"
done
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
# One module a line, with its parameters: dummy_hcd makes two controllers,
# for the case of two gadgets.
for m in $modules; do echo "$m"; done | sed 's/^dummy_hcd$/dummy_hcd num=2/' >"$guest/lib/modules/load-order"
strip --strip-debug -o "$guest/bin/tamby-update" "$build/app/tamby-update"
strip --strip-debug -o "$guest/bin/tamby-gadget" "$gadget"
# The kernel's own view of the transfers (usbmon through tcpdump), and what
# compares it with the program's capture.
cp "$(command -v tcpdump)" "$guest/bin/"
strip --strip-debug -o "$guest/bin/capture_compare" "$build/tests/kernel/capture_compare"
for program in "$guest/bin/udevadm" "$guest/bin/tamby-update" "$guest/bin/tamby-gadget" \
  "$guest/bin/tcpdump" "$guest/bin/capture_compare"; do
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
printf 'VENDOR=%s\nUSER_NAME=player\nGADGET_FAULTS="%s"\n' "$vendor" "${faults[*]+${faults[*]}}" >"$guest/test/config"
printf 'root:x:0:0:root:/tmp:/bin/sh\nplayer:x:1000:1000:player:/tmp:/bin/sh\n' >"$guest/etc/passwd"
printf 'root:x:0:\nplayer:x:1000:\ntamby:x:1001:player\n' >"$guest/etc/group"

# --- The chaos runs, drawn here from the seed so that the same seed gives
# the same faults: one line each, "pull P" (the cable comes out after P
# ten-thousandths of the time a whole update takes) or "fault SPEC" (the
# gadget's notation). A fault but control-silent (from the start, on every
# vendor control request) is put at a request a whole update from the
# OS mode makes, and at one of its occurrences: the reboot into the update
# mode and the restart, the identification before and after, the display,
# one erase per 64 KiB block and one chunk per 16,362 bytes of the container
# (frames of 16,384 bytes less their header).
cases=${KTEST_CASES:-enumeration whole-update update-mode leaves-bus refused-chunk slow-answer two-instances permission bind-retry}
if [ -n "$chaos" ]; then
  cases=${KTEST_CASES:-none}
  echo "kernel: chaos: $chaos runs, seed $seed (again: $0 --chaos $chaos --seed $seed)"
  size=$(stat -c %s "$image")
  steps=(qry-version-spec:2 qry-version:2 qry-protocol:1 reboot:2 it-qry-info:1
         ui-qry-info:1 ui-begin:1 ui-text:2 ui-progress:101 ui-end:1
         erase:$(( (size + 65535) / 65536 )) xfr-begin:1 xfr-data:$(( (size + 16361) / 16362 )) xfr-end:1)
  kinds=(${KTEST_CHAOS_KINDS:-pull leave-bus no-answer result nak-bulk-out stall-bulk-in
          stall-bulk-out stall-interrupt-in interrupt-flood control-silent})
  RANDOM=$seed
  for ((i = 0; i < chaos; i++)); do
    # Every kind once in each round of ${#kinds[@]} runs, in an order of its own.
    if (( i % ${#kinds[@]} == 0 )); then
      for ((j = ${#kinds[@]} - 1; j > 0; j--)); do
        k=$((RANDOM % (j + 1))); t=${kinds[j]}; kinds[j]=${kinds[k]}; kinds[k]=$t
      done
    fi
    at=${steps[RANDOM % ${#steps[@]}]}
    at="${at%:*}#$((RANDOM % ${at#*:} + 1))"
    case ${kinds[i % ${#kinds[@]}]} in
      pull) echo "pull $((RANDOM % 10000))" ;;
      leave-bus) (( RANDOM % 2 )) && echo "fault $at:leave-bus" || echo "fault $at:leave-bus=$((RANDOM % 3000 + 100))" ;;
      no-answer) echo "fault $at:no-answer" ;;
      result) echo "fault $at:result=$((RANDOM % 15 + 1))" ;;
      control-silent) echo "fault control-silent" ;;
      *) echo "fault $at:${kinds[i % ${#kinds[@]}]}" ;;
    esac
  done >"$guest/test/chaos"
fi
(cd "$guest" && find . | busybox cpio -o -H newc 2>/dev/null) >"$run/initramfs.cpio"
step build

# --- Boot and run the cases. The console is read line by line as it comes;
# the guest shows its programs' output itself a minute before the limit.
limit=${KTEST_TIMEOUT:-$((chaos ? 600 + chaos * 600 : 2400))}
guest_rc=0
timeout -k 10 "$limit" qemu-system-x86_64 -accel tcg -m 1024 -smp 1 \
  -nographic -no-reboot -nodefaults -serial stdio -display none \
  -kernel "$cache/vmlinux" -initrd "$run/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 loglevel=3 KTEST_CASES=\"$cases\" KTEST_DEADLINE=$((limit - 60))" \
  </dev/null 2>&1 | tee "$log" | {
  p=0 f=0
  while IFS= read -r line; do
    line=${line%$'\r'}
    case $line in
      *KTEST-BOOTED*) step boot ;;
      "KTEST "*)
        echo "kernel: ${line#KTEST }"
        case $line in
          *": pass"*) p=$((p + 1)) ;;
          *": FAIL"*) f=$((f + 1)) ;;
        esac
        echo "$p $f" >"$run/counts" ;;
      KTEST-LOG*) echo "    ${line#KTEST-LOG }" ;;
      KTEST-NOTE*) echo "kernel: note: ${line#KTEST-NOTE }" ;;
      KTEST-CHAOS*) echo "kernel: chaos, seed $seed: ${line#KTEST-CHAOS }" ;;
      KTEST-SUMMARY*) echo "${line#KTEST-SUMMARY }" >"$run/summary" ;;
    esac
  done
} || guest_rc=$?
[ -f "$run/counts" ] && read -r passed failed <"$run/counts"
if [ -f "$run/summary" ]; then
  read -r passed failed <"$run/summary"
else
  case $guest_rc in
    124 | 137) echo "kernel: the guest did not finish its cases within $limit s" ;;
    0) echo "kernel: the guest ended before finishing its cases" ;;
    *) echo "kernel: QEMU ended with exit $guest_rc" ;;
  esac
  failed=$((failed + 1))
fi
step "guest in all"
