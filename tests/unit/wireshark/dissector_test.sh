#!/usr/bin/env bash
# The Wireshark dissector over a capture of a whole update with the demo:
# tshark lists the USB transfers alone, and with the dissector the message
# of every frame by name with its CRC holding; a frame changed on the way
# is shown with its CRC failing.
# Usage: dissector_test.sh DEMO DISSECTOR WORKDIR
set -euo pipefail
demo=$1 dissector=$2 work=$3
here="$(cd "$(dirname "$0")" && pwd)"
rm -rf "$work"
mkdir -p "$work"
capture=$work/update.pcap

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# tshark runs as root in CI. Debian's Wireshark runs the scripts given with
# -X lua_script as root too (init.lua: run_user_scripts_when_superuser), and
# says nothing when a system has turned that off: check that it loaded.
lua_tshark() {
  tshark -X "lua_script:$dissector" "$@" 2>"$work/tshark.err"
}
if ! tshark -G protocols -X "lua_script:$dissector" 2>"$work/tshark.err" | grep -q $'\ttamby$'; then
  cat "$work/tshark.err" >&2
  fail "tshark did not load $dissector (Lua missing, or disabled for root in init.lua)"
fi

"$demo" --cli --fast-timeouts --record "$capture" >"$work/demo.out" 2>&1 ||
  { cat "$work/demo.out" >&2; fail "the demo's update failed"; }
grep -q "^Update completed successfully.$" "$work/demo.out" || fail "no success text"
[ "$(stat -c %a "$capture")" = 600 ] || fail "the capture is not private: $(stat -c %a "$capture")"

# Without the dissector: a usbmon capture with control and bulk transfers.
tshark -r "$capture" -T fields -e usb.transfer_type 2>/dev/null | sort | uniq -c >"$work/types"
for type in 0x02 0x03; do
  grep -q " $type$" "$work/types" || fail "no transfers of type $type: $(cat "$work/types")"
done

# With it: every bulk transfer carrying data is a frame, each named, each
# CRC holding, and the messages of a whole update are there.
lua_tshark -r "$capture" -Y "usb.transfer_type == 0x03 && usb.data_len > 0" \
  -T fields -e frame.number -e tamby.message -e tamby.crc.status >"$work/frames"
bulk=$(wc -l <"$work/frames")
[ "$bulk" -gt 0 ] || fail "no bulk transfers with data"
unnamed=$(awk -F'\t' '$2 == "" || $2 ~ /message [0-9]/' "$work/frames" | wc -l)
[ "$unnamed" = 0 ] || fail "$unnamed of $bulk frames without a message name"
bad=$(awk -F'\t' '$3 != "1"' "$work/frames" | wc -l)
[ "$bad" = 0 ] || fail "$bad of $bulk frames without a holding CRC"
for name in "Ctrl QryVersion" "Ctrl RpyVersion" "Ctrl QryProtocol" "Ctrl RpyProtocol" \
  "Ctrl ReqReboot" "Ctrl QryVersionSpec" "Ctrl RpyVersionSpec" "UI QryInfo" "UI RpyInfo" \
  "UI ReqBegin" "UI AckBegin" "UI ReqText" "UI ReqProgress" "UI ReqEnd" "UI AckEnd" \
  "IT QryInfo" "IT RpyInfo" "IT ReqErase" "IT AckErase" "IT ReqXfrBegin" "IT AckXfrBegin" \
  "IT ReqXfrData" "IT AckXfrData" "IT ReqXfrEnd" "IT AckXfrEnd"; do
  grep -q $'\t'"$name"$'\t' "$work/frames" || fail "no \"$name\" frame"
done
echo "$bulk frames, all named, all CRCs holding"

# One data chunk changed: that frame, and only that one, fails its CRC.
broken=$work/broken.pcap
number=$(python3 "$here/corrupt_frame.py" "$capture" "$broken" 2 4 crc)
lua_tshark -r "$broken" -Y "tamby.crc.status == 0" -T fields -e frame.number -e _ws.col.Info \
  -e _ws.expert.message >"$work/bad"
[ "$(cut -f1 "$work/bad")" = "$number" ] || fail "frames with a failing CRC: $(cat "$work/bad")"
grep -q $'\tIT ReqXfrData \\[bad CRC\\]\t' "$work/bad" || fail "not shown as a bad CRC: $(cat "$work/bad")"
grep -q "CRC does not hold" "$work/bad" || fail "no expert note: $(cat "$work/bad")"
echo "frame $number: $(cut -f2- "$work/bad")"

# A length field one more than the transfer's bytes: the frame is shown cut.
python3 "$here/corrupt_frame.py" "$capture" "$broken" 6 7 length >"$work/number"
lua_tshark -r "$broken" -Y "frame.number == $(cat "$work/number")" -T fields -e _ws.col.Info \
  -e _ws.expert.message >"$work/cut"
grep -q $'^UI ReqProgress (cut)\tFrame longer than the transfer$' "$work/cut" ||
  fail "a frame longer than its transfer is shown as: $(cat "$work/cut")"
