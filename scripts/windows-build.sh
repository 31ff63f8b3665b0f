#!/usr/bin/env bash
# Builds the updater for Windows with mingw-w64, from Debian's packages and
# Debian's source packages only, and runs under Wine what needs no instrument.
#
# Usage: scripts/windows-build.sh [deps]
#   deps   only install the toolchain and build the libraries, then stop
#
# The libraries come from scripts/windows-deps.sh (cached outside the
# checkout, see there). Then it cross-builds the program with the CMake preset
# "windows" and, under Wine and a virtual X server, runs the unit tests of the
# layers that need no USB device, checks tamby-update.exe's command line and
# starts its window, keeping a screenshot (build/windows/tamby-update-wine.png).
# Each step's output goes to a log in build/windows-logs/, printed when the
# step fails. Ends with a summary line; exits non-zero when any of it fails.
# Heavy steps run at the lowest CPU priority. Runs as root or through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
host=x86_64-w64-mingw32
nice=(nice -n 19)
logs=$root/build/windows-logs
rm -rf "$logs"
mkdir -p "$logs"

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

step() { printf '\n== %s\n' "$*"; }
# logged <log name> <command...>: the command's output into its log, printed
# (the last 400 lines when longer) when the command fails; returns its status.
logged() {
  local log=$logs/$1.log status=0
  shift
  "$@" >"$log" 2>&1 || status=$?
  if [ $status -ne 0 ]; then
    echo "FAILED ($status): $* (log: $log)"
    if [ "$(wc -l <"$log")" -gt 400 ]; then echo "... (last 400 lines)"; fi
    tail -n 400 "$log" | sed 's/^/  | /'
  fi
  return $status
}

# --- the toolchain, Wine and the X server ---------------------------------
packages=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest
  wine wine64 xvfb xauth x11-utils imagemagick
  cmake ninja-build make dpkg-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  step "installing ${missing[*]}"
  if ! $sudo apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"; then
    $sudo apt-get -o DPkg::Lock::Timeout=600 update
    $sudo apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
  fi
fi

# --- the libraries (cached outside the checkout) ---------------------------
step "the libraries for Windows (scripts/windows-deps.sh)"
deps=$(scripts/windows-deps.sh | tail -n1)
export TAMBY_WINDOWS_DEPS=$deps
[ "${1:-}" = deps ] && exit 0

# --- the program for Windows, and what runs of it under Wine ---------------
# Wine's profile lives beside the libraries' cache, made once.
export WINEPREFIX=${WINEPREFIX:-$(dirname "$deps")/wine}
export WINEDEBUG=-all
passed=0
failed=0
result() {
  if [ "$1" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $2"; fi
}
xvfb=(xvfb-run -a -s "-screen 0 1024x768x24")

step "cross-building the program (preset windows)"
# Wine makes its profile once (several seconds). Its windows get their frame
# from Wine itself: there is no window manager on the virtual X server.
[ -f "$WINEPREFIX/system.reg" ] || logged wine-profile wineboot -i || true
logged wine-profile-x11 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f || true
# A Wine server left from an earlier X server would lend its dead desktop to
# the next program: each session on a virtual X server starts without one.
end_wine() { wineserver -k >/dev/null 2>&1 || true; wineserver -w >/dev/null 2>&1 || true; }
end_wine
status=0
# wx-config of these libraries, also where an earlier configure cached another.
{ logged cross-configure "${nice[@]}" cmake --preset windows \
    -DwxWidgets_CONFIG_EXECUTABLE="$deps/prefix/bin/wx-config" &&
  logged cross-build "${nice[@]}" cmake --build --preset windows; } || status=$?
result $status "cross build"

if [ $status -eq 0 ]; then
  # Statically linked: nothing beyond the system's own DLLs.
  status=0
  extra=$($host-objdump -p build/windows/app/tamby-update.exe | awk '/DLL Name:/ {print $3}' |
    grep -viE '^(advapi32|comctl32|comdlg32|gdi32|kernel32|msvcrt|oleacc|oleaut32|ole32|setupapi|shell32|shlwapi|user32|uxtheme|version|winspool)\.(dll|drv)$' || true)
  [ -z "$extra" ] || { status=1; echo "tamby-update.exe needs: $extra"; }
  result $status "tamby-update.exe needs DLLs beyond the system's"

  step "unit tests under Wine"
  status=0
  logged unit-tests "${xvfb[@]}" ctest --preset windows --output-on-failure || status=$?
  grep -E '^[0-9]+% tests passed|tests failed' "$logs/unit-tests.log" || true
  end_wine
  result $status "unit tests under Wine"

  step "tamby-update.exe's command line under Wine"
  # As on Linux: the texts, the exit codes, and no window after them.
  cli() { # cli <expected code> <stream: out|err> <text> <args...>
    local code=0 want=$1 stream=$2 text=$3 out err
    shift 3
    out=$(mktemp) err=$(mktemp)
    "${xvfb[@]}" timeout 120 wine build/windows/app/tamby-update.exe "$@" >"$out" 2>"$err" ||
      code=$?
    local seen=$out
    [ "$stream" = err ] && seen=$err
    if [ "$code" -ne "$want" ] || ! grep -qF -- "$text" "$seen"; then
      echo "tamby-update.exe $*: exit $code (want $want), stdout:"; cat "$out"
      echo "stderr:"; cat "$err"
      code=1
    else
      echo "tamby-update.exe $*: exit $code, \"$text\""
      code=0
    fi
    rm -f "$out" "$err"
    end_wine
    return $code
  }
  status=0
  cli 0 out "Usage: tamby-update [--cli" --help || status=1
  cli 0 out "tamby-update 0." --version || status=1
  # The OS the program carries, as the build reports it: "(OS image v2.14, ...".
  carried=$("${xvfb[@]}" timeout 120 wine build/windows/app/tamby-update.exe --version 2>/dev/null |
    sed -nE 's/.*\(OS image (v[^,)]+).*/\1/p' | tr -d '\r')
  end_wine
  echo "carried OS: ${carried:-(not read)}"
  [ -n "$carried" ] || status=1
  cli 2 err "Run tamby-update --help for more." --no-such-option || status=1
  cli 3 err "ERROR: No Sorvel Tamby connected within 1 second." --cli --wait 1 || status=1
  result $status "tamby-update.exe's command line under Wine"

  step "tamby-update.exe under Wine"
  status=0
  shot=$root/build/windows/tamby-update-wine.png
  rm -f "$shot"
  # The window writes every text it shows to its support log, in
  # %LOCALAPPDATA% of Wine's user: that is where the texts are checked.
  log=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/tamby-update/tamby-update.log
  rm -f "$log" "$log.1"
  "${xvfb[@]}" bash -c '
    wine "$1" &
    # Wait for the window and its texts (at most 60 s), then let it draw.
    shown() {
      xwininfo -root -tree | grep -q "Sorvel Tamby OS Update" &&
        grep -q "Please connect your Sorvel Tamby to the USB port." "$3" 2>/dev/null
    }
    for _ in $(seq 120); do shown "$@" && break; sleep 0.5; done
    found=1
    shown "$@" && found=0
    sleep 3
    window=$(xwininfo -name "Sorvel Tamby OS Update" 2>/dev/null | awk "/Window id:/ {print \$4}")
    import -window "${window:-root}" "$2"
    wineserver -k
    exit $found' _ "$root/build/windows/app/tamby-update.exe" "$shot" "$log" || status=$?
  end_wine
  [ -s "$shot" ] || status=1
  grep -qF "${carried:-(not read)}" "$log" 2>/dev/null || status=1
  grep -q " error: " "$log" 2>/dev/null && status=1
  result $status "tamby-update.exe under Wine: no window, a text missing or an error logged"
  [ -f "$log" ] && sed 's/^/  log: /' "$log"
  [ -s "$shot" ] && echo "screenshot: $shot"
fi

echo
echo "windows-build: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
