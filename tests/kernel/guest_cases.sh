#!/bin/sh
# The kernel test's cases, run as root inside the virtual machine: the
# virtual Tamby on dummy_hcd through tamby-gadget, and the updater in its
# terminal mode, meeting through usbcore, usbfs and udev. Each case prints
# "KTEST <case>: pass (<seconds> s)" or "KTEST <case>: FAIL: <why> ...",
# followed for a failure by the logs as "KTEST-LOG" lines; the last line is
# "KTEST-SUMMARY <passed> <failed>". With /test/chaos, the chaos runs it
# lists follow the cases, one "KTEST chaos ..." line each, then a
# "KTEST-CHAOS" line with their tally.
#
# Every wait is for an event (a program's exit, a line in a log, a file in
# sysfs) and ends with a failure after a generous bound, never a fixed pause.
. /test/config  # VENDOR (four hex digits), USER_NAME, GADGET_FAULTS
IMAGE=/test/os_image.bin
BOUND=120       # seconds one step may take
PROGRAM_BOUND=600
WAIT=$BOUND     # how long the updater waits for the instrument
PASSED=0
FAILED=0
GADGET=

now() { cut -d' ' -f1 /proc/uptime; }
seconds() { cut -d. -f1 /proc/uptime; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# wait_for FILE PATTERN [PID]: until FILE has a line matching PATTERN (and
# while the child PID runs). wait_for_count FILE PATTERN N [PID]: N lines.
wait_for() { wait_for_count "$1" "$2" 1 "${3:-}"; }
wait_for_count() {
  limit=$(( $(seconds) + BOUND ))
  until [ "$(cat "$1" 2>/dev/null | grep -c -- "$2")" -ge "$3" ]; do
    [ "$(seconds)" -ge "$limit" ] && return 1
    [ -z "${4:-}" ] || running "$4" || return 1
    sleep 0.1
  done
}

# running PID: the child PID has not ended (a zombie has).
running() { [ -e "/proc/$1" ] && ! grep -q '^[0-9]* (.*) Z ' "/proc/$1/stat" 2>/dev/null; }

# ended PID SECONDS: until the child PID has ended, at most SECONDS; its
# exit status in ENDED_RC.
ended() {
  local limit=$(( $(seconds) + $2 ))
  while running "$1"; do
    [ "$(seconds)" -ge "$limit" ] && return 1
    sleep 0.1
  done
  wait "$1"
  ENDED_RC=$?
}

# stop PID SIGNAL: sends SIGNAL and waits for the end, then SIGKILL; the
# exit status in ENDED_RC, or "still running" for a process the kernel holds.
stop() {
  kill "-$2" "$1" 2>/dev/null
  ended "$1" 30 && return 0
  kill -KILL "$1" 2>/dev/null
  ended "$1" 10 && return 0
  ENDED_RC="still running"
}

# gadget_start [OPTIONS]: the virtual Tamby on the first controller, with
# the faults the whole run was given (GADGET_FAULTS) besides its own.
gadget_start() {
  for spec in $GADGET_FAULTS; do set -- "$@" --fault "$spec"; done
  tamby-gadget "$@" >/tmp/gadget.log 2>&1 &
  GADGET=$!
  wait_for /tmp/gadget.log "the instrument is in" "$GADGET" ||
    { why="the gadget did not plug in: $(tail -1 /tmp/gadget.log)"; return 1; }
}

gadget_stop() {
  [ -n "$GADGET" ] || return 0
  stop "$GADGET" TERM
  GADGET_RC=$ENDED_RC
  GADGET=
}

# update_start [--as USER] [OPTIONS]: the updater in terminal mode in the
# background, with its USB trace; stdout in /tmp/out, stderr in /tmp/err.
# update_end: waits for it; its exit code in RC (124 or 143: the bound ran
# out).
update_start() {
  as=
  if [ "$1" = --as ]; then as=$2; shift 2; fi
  command="WXTRACE=usb exec timeout -k 10 $PROGRAM_BOUND tamby-update --cli --wait $WAIT $*"
  if [ -n "$as" ]; then
    su "$as" -s /bin/sh -c "$command" >/tmp/out 2>/tmp/err &
  else
    sh -c "$command" >/tmp/out 2>/tmp/err &
  fi
  UPDATER=$!
}

update_end() {
  ended "$UPDATER" $((PROGRAM_BOUND + 20)) || stop "$UPDATER" KILL
  RC=$ENDED_RC
}

update() { update_start "$@"; update_end; }

# The last line the updater wrote to stderr, without its trace.
failure_text() { grep -v -e 'Trace: ' -e '(usb)' /tmp/err | tail -1; }

expect_success() {
  [ "$RC" = 0 ] || { why="exit $RC, expected 0: $(failure_text)"; return 1; }
  grep -q "Update completed successfully." /tmp/out ||
    { why="no \"Update completed successfully.\""; return 1; }
}

expect_exit() {
  [ "$RC" = "$1" ] || { why="exit $RC, expected $1: $(failure_text)"; return 1; }
  ! grep -q "Update completed successfully." /tmp/out || { why="reported success"; return 1; }
  TEXT=$(failure_text)
  [ -n "$TEXT" ] || { why="exit $RC without a word on stderr"; return 1; }
}

# The instrument's store after the gadget has ended holds the container.
expect_store() {
  gadget_stop
  [ "$GADGET_RC" = 0 ] || { why="the gadget ended with $GADGET_RC"; return 1; }
  cmp -s -n "$(stat -c %s "$IMAGE")" "$IMAGE" /tmp/store.bin ||
    { why="the instrument's store differs from the embedded container"; return 1; }
}

# The instrument, asked again by the program, runs the OS it carries.
expect_new_version() {
  update --check
  [ "$RC" = 0 ] || { why="--check: exit $RC: $(failure_text)"; return 1; }
  grep -q "${IMAGE_VERSION%/*}" /tmp/out || { why="--check does not read back $IMAGE_VERSION"; return 1; }
  grep "the instrument is in" /tmp/gadget.log | tail -1 | grep -q "OS mode, OS ${IMAGE_VERSION}" ||
    { why="the instrument does not run OS $IMAGE_VERSION"; return 1; }
}

case_enumeration() {
  gadget_start --store-out /tmp/store.bin || return 1
  limit=$(( $(seconds) + BOUND ))
  device=
  until [ -n "$device" ]; do
    for d in /sys/bus/usb/devices/*; do
      [ "$(cat "$d/idVendor" 2>/dev/null)" = "$VENDOR" ] && device=$d
    done
    [ -n "$device" ] && [ -e "/dev/bus/usb/$(printf %03d "$(cat "$device/busnum")")/$(printf %03d "$(cat "$device/devnum")")" ] && break
    device=
    [ "$(seconds)" -ge "$limit" ] && { why="the kernel did not enumerate it"; return 1; }
    sleep 0.1
  done
  seen="$(cat "$device/product") / $(cat "$device/manufacturer") / $(cat "$device/speed") Mb/s / $(ls -d "$device":1.0/ep_* | wc -l) endpoints"
  [ "$seen" = "Sorvel Tamby / Morvath Tonik AB / 480 Mb/s / 3 endpoints" ] ||
    { why="the kernel sees $seen"; return 1; }
  TEXT=$seen
}

# The kernel's own record of the USB traffic (usbmon, all buses), from
# before the program starts until it has ended.
usbmon_start() {
  tcpdump -i usbmon0 -U -Z root -w /tmp/usbmon.pcap >/tmp/tcpdump.log 2>&1 &
  USBMON=$!
  wait_for /tmp/tcpdump.log "listening on" "$USBMON" ||
    { why="usbmon does not record: $(tail -1 /tmp/tcpdump.log)"; return 1; }
}

# The program's capture holds what the kernel saw it do: the same
# transfers, setup packets and lengths, in the same order.
usbmon_stop() { stop "$USBMON" INT; }

expect_same_capture() {
  grep -q "^0 packets dropped by kernel" /tmp/tcpdump.log ||
    { why="usbmon lost records: $(grep dropped /tmp/tcpdump.log)"; return 1; }
  SAME=$(capture_compare /tmp/recorded.pcap /tmp/usbmon.pcap) ||
    { why="the capture differs from usbmon's: $SAME"; return 1; }
}

case_whole_update() {
  gadget_start --os 2.10/600 --store-out /tmp/store.bin || return 1
  usbmon_start || return 1
  update --record /tmp/recorded.pcap
  usbmon_stop
  expect_success && expect_same_capture && expect_new_version && expect_store || return 1
  TEXT="capture and usbmon $SAME"
}

case_update_mode() {
  gadget_start --empty --store-out /tmp/store.bin || return 1
  update && expect_success && expect_store
}

case_leaves_bus() {
  gadget_start --os 2.10/600 --fault xfr-data#10:leave-bus --store-out /tmp/store.bin || return 1
  update
  expect_exit 1 || return 1
  failed_with=$TEXT
  kill -USR2 "$GADGET"  # the cable goes back in
  update && expect_success && expect_store || return 1
  TEXT=$failed_with
}

case_refused_chunk() {
  gadget_start --os 2.10/600 --fault xfr-data#3:result=5 || return 1
  update
  expect_exit 1
}

# A slow answer (a day late) is held back by the gadget without holding
# the gadget up: SIGTERM ends it at once (by itself, with status 0, not by
# the KILL that follows stop's bound), and the updater learns that the
# instrument has gone.
case_slow_answer() {
  gadget_start --os 2.10/600 --fault qry-version:slow=86400000 \
    --fault qry-version-spec:slow=86400000 || return 1
  update_start
  wait_for /tmp/gadget.log "a bulk-in transfer held back 86400000 ms" "$GADGET" ||
    { why="nothing was held back: $(tail -1 /tmp/gadget.log)"; return 1; }
  gadget_stop
  [ "$GADGET_RC" = 0 ] || { why="SIGTERM did not end the gadget: $GADGET_RC"; return 1; }
  update_end
  expect_exit 1
}

# One gadget per controller (dummy_hcd gives two): a second one on the
# first controller is refused with exit 3 and leaves the first alone; one
# on the second controller runs beside it, and the host sees both.
case_two_instances() {
  udcs=$(ls /sys/class/udc | sort)
  [ "$(echo "$udcs" | wc -l)" -ge 2 ] || { why="fewer than two controllers: $udcs"; return 1; }
  first=$(echo "$udcs" | head -1)
  second=$(echo "$udcs" | sed -n 2p)
  gadget_start --udc "$first" || return 1
  tamby-gadget --udc "$first" --serial TB0000002 >/tmp/gadget2.log 2>&1 &
  other=$!
  ended "$other" "$BOUND" || { stop "$other" TERM; why="a second gadget runs on $first"; return 1; }
  [ "$ENDED_RC" = 3 ] ||
    { why="a second gadget on $first: exit $ENDED_RC: $(tail -1 /tmp/gadget2.log)"; return 1; }
  grep -q "Another instance" /tmp/gadget2.log ||
    { why="the refusal does not say why: $(tail -1 /tmp/gadget2.log)"; return 1; }
  tamby-gadget --udc "$second" --serial TB0000003 >/tmp/gadget3.log 2>&1 &
  other=$!
  wait_for /tmp/gadget3.log "the instrument is in" "$other" ||
    { why="no gadget on $second: $(tail -1 /tmp/gadget3.log)"; stop "$other" TERM; return 1; }
  limit=$(( $(seconds) + BOUND ))
  until [ "$(grep -lx "$VENDOR" /sys/bus/usb/devices/*/idVendor 2>/dev/null | wc -l)" = 2 ]; do
    [ "$(seconds)" -ge "$limit" ] && { why="the host does not see two instruments"; stop "$other" TERM; return 1; }
    sleep 0.1
  done
  stop "$other" TERM
  [ "$ENDED_RC" = 0 ] || { why="the gadget on $second ended with $ENDED_RC"; return 1; }
  ! grep -q "unplugged" /tmp/gadget.log || { why="the gadget on $first was disturbed"; return 1; }
  gadget_stop
  [ "$GADGET_RC" = 0 ] || { why="the gadget on $first ended with $GADGET_RC"; return 1; }
  TEXT="refused on $first: $(tail -1 /tmp/gadget2.log | sed 's/^tamby-gadget: //')"
}

# A bind that fails (the controller gone for a while, as over a board's
# reboot) is tried again until the controller is back.
case_bind_retry() {
  gadget_start --os 2.10/600 --store-out /tmp/store.bin || return 1
  kill -USR1 "$GADGET"
  wait_for /tmp/gadget.log "unplugged: unplugged" "$GADGET" || { why="not unplugged"; return 1; }
  rmmod dummy_hcd || { why="dummy_hcd could not be removed"; return 1; }
  kill -USR2 "$GADGET"
  wait_for /tmp/gadget.log "trying again in" "$GADGET" ||
    { why="no second attempt: $(tail -1 /tmp/gadget.log)"; insmod_dummy_hcd; return 1; }
  insmod_dummy_hcd
  wait_for_count /tmp/gadget.log "plugged in on" 2 "$GADGET" ||
    { why="not plugged in once the controller was back: $(tail -1 /tmp/gadget.log)"; return 1; }
  update && expect_success && expect_store || return 1
  TEXT=$(grep -m1 "trying again in" /tmp/gadget.log | sed 's/^\[[^]]*\] //')
}

insmod_dummy_hcd() { insmod /lib/modules/dummy_hcd.ko $(sed -n 's/^dummy_hcd //p' /lib/modules/load-order); }

# Without a rule the device node is root's alone; uaccess needs a logind
# seat, which this machine has not, so a GROUP/MODE rule in its place grants
# the user access, beside the project's own rule.
case_permission() {
  gadget_start --os 2.10/600 --store-out /tmp/store.bin || return 1
  update --as "$USER_NAME"
  expect_exit 4 || return 1
  denied_with=$TEXT
  cp /test/rules/*.rules /etc/udev/rules.d/
  udevadm control --reload-rules
  # Waits for the events it triggers: a settle after it may find the queue
  # empty before udevd has even received them.
  timeout "$BOUND" udevadm trigger --settle --subsystem-match=usb --attr-match=idVendor="$VENDOR"
  update --as "$USER_NAME" && expect_success && expect_store || return 1
  TEXT=$denied_with
}

show_logs() {
  {
    echo "--- updater output (stdout, then stderr with the USB trace)"
    tail -60 /tmp/out
    tail -120 /tmp/err
    echo "--- gadget"
    tail -60 /tmp/gadget.log
    echo "--- kernel"
    dmesg | grep -iE 'usb|gadget|ffs|udc' | tail -30
  } | sed 's/^/KTEST-LOG /'
}

run_case() {
  start=$(now)
  why=
  TEXT=
  : >/tmp/out
  : >/tmp/err
  if "case_$(echo "$1" | tr - _)"; then
    PASSED=$((PASSED + 1))
    echo "KTEST $1: pass ($(since "$start") s)${TEXT:+: $TEXT}"
  else
    FAILED=$((FAILED + 1))
    echo "KTEST $1: FAIL: $why ($(since "$start") s)"
    show_logs
  fi
  gadget_stop
}

# ---- Chaos: whole updates, each with one fault from /test/chaos (drawn by
# kernel-test.sh), on a fresh instrument in its OS mode. Each must end in
# time with exit 0 or 1 and a text (3 too when the cable came out before
# the program saw the instrument); after a failed one a clean run must
# update the same instrument; either way it must then run the new OS, its
# store the container.
CHAOS_WAIT=30  # the updater's wait for an instrument gone from the bus
REFERENCE=2000  # centiseconds a whole update takes here, measured first
UPDATED=0
RECOVERED=0
UNSEEN=0
CHAOS_FAILED=0

centiseconds() { awk '{ printf "%d", $1 * 100 }' /proc/uptime; }

case_chaos_reference() {
  gadget_start --os 2.10/600 --store-out /tmp/store.bin || return 1
  begin=$(centiseconds)
  update
  REFERENCE=$(( $(centiseconds) - begin ))
  expect_success && expect_store
}

# chaos_run pull P | chaos_run fault SPEC: one run; what happened in RESULT
# and the exit of its faulty run in FAULTY_RC, or what went wrong in `why`.
chaos_run() {
  fault=$2
  if [ "$1" = pull ]; then
    gadget_start --os 2.10/600 --store-out /tmp/store.bin || return 1
  else
    gadget_start --os 2.10/600 --store-out /tmp/store.bin --fault "$2" || return 1
  fi
  begin=$(now)
  WAIT=$CHAOS_WAIT
  update_start
  WAIT=$BOUND
  if [ "$1" = pull ]; then
    delay=$(( REFERENCE * $2 / 10000 ))
    sleep "$((delay / 100)).$((delay / 10 % 10))$((delay % 10))"
    if running "$UPDATER"; then
      kill -USR1 "$GADGET"
      fault="cable pulled at $(since "$begin") s"
    else
      fault="cable pulled after the update"
    fi
  fi
  update_end
  RESULT="$fault: exit $RC ($(since "$begin") s)"
  FAULTY_RC=$RC
  case $2 in
    control-silent)
      # It stays silent until switched off and on again: the same store
      # in an instrument without the fault.
      gadget_stop
      gadget_start --image /tmp/store.bin --store-out /tmp/store.bin || return 1 ;;
    *:nak-bulk-out | *:stall-* | *:interrupt-flood)
      # Its pipes are as new after the cable has been out, as the program
      # tells the user.
      kill -USR1 "$GADGET"
      kill -USR2 "$GADGET" ;;
    *) kill -USR2 "$GADGET" 2>/dev/null ;;  # the cable back in, if it is out
  esac
  case $RC in
    0)
      expect_success || { why="$RESULT: $why"; return 1; }
      RESULT="$RESULT: Update completed successfully."
      ;;
    1 | 3)
      expect_exit "$RC" || { why="$RESULT: $why"; return 1; }
      [ "$RC" = 1 ] || [ "${fault#cable pulled at}" != "$fault" ] ||
        { why="$RESULT: $TEXT"; return 1; }
      RESULT="$RESULT: $TEXT"
      update && expect_success || { why="$RESULT; then a clean run: $why"; return 1; }
      RESULT="$RESULT; a clean run updated it"
      ;;
    124 | 137 | 143) why="$RESULT: not ended within $PROGRAM_BOUND s: $(failure_text)"; return 1 ;;
    *) why="$RESULT: $(failure_text)"; return 1 ;;
  esac
  expect_new_version && expect_store || { why="$RESULT; then $why"; return 1; }
}

chaos() {
  run_case chaos-reference
  total=$(grep -c . /test/chaos)
  i=0
  while read -r kind spec <&3; do
    i=$((i + 1))
    start=$(now)
    why=
    : >/tmp/out
    : >/tmp/err
    if chaos_run "$kind" "$spec"; then
      PASSED=$((PASSED + 1))
      case $FAULTY_RC in
        0) UPDATED=$((UPDATED + 1)) ;;
        1) RECOVERED=$((RECOVERED + 1)) ;;
        *) UNSEEN=$((UNSEEN + 1)) ;;
      esac
      echo "KTEST chaos $i/$total: pass ($(since "$start") s): $RESULT"
    else
      FAILED=$((FAILED + 1))
      CHAOS_FAILED=$((CHAOS_FAILED + 1))
      echo "KTEST chaos $i/$total: FAIL: $why ($(since "$start") s)"
      show_logs
    fi
    gadget_stop
  done 3</test/chaos
  echo "KTEST-CHAOS $total runs: $UPDATED updated despite the fault, $RECOVERED failed and" \
    "were updated by a clean run, $UNSEEN gone before the program saw them and updated" \
    "after, $CHAOS_FAILED failed"
}

# Should the host's time limit come first, what the programs wrote last
# is on the console a minute before it.
WATCHDOG=
if [ "${KTEST_DEADLINE:-0}" -gt "$(seconds)" ]; then
  (
    sleep $((KTEST_DEADLINE - $(seconds)))
    echo "KTEST-NOTE the time limit is near; what the programs wrote last:"
    show_logs
  ) &
  WATCHDOG=$!
fi

# The OS the program carries, as the gadget writes it ("2.14/648").
IMAGE_VERSION=$(tamby-gadget --image "$IMAGE" --dry-run | sed -n 's/^OS mode, OS //p')
for name in $KTEST_CASES; do
  [ "$name" = none ] || run_case "$name"
done
[ -f /test/chaos ] && chaos
[ -z "$WATCHDOG" ] || kill "$WATCHDOG"
echo "KTEST-SUMMARY $PASSED $FAILED"
