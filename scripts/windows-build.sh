#!/usr/bin/env bash
# Builds the updater for Windows with mingw-w64, from Debian's packages and
# Debian's source packages only, and runs under Wine what needs no instrument.
#
# Usage: scripts/windows-build.sh [deps]
#   deps   only install the toolchain and build the libraries, then stop
#
# Then it cross-builds the program with the CMake preset "windows" and, under
# Wine and a virtual X server, runs the unit tests of the layers that need no
# USB device and starts tamby-update.exe, keeping a screenshot of its window
# (build/windows/tamby-update-wine.png). Ends with a summary line; exits
# non-zero when any of it fails.
#
# The cross-built libraries (expat, libpng, libjpeg, GoogleTest, wxWidgets)
# are kept in $TAMBY_WINDOWS_DEPS (default: build/windows-deps); a second run
# reuses them.
# Heavy steps run at the lowest CPU priority. Runs as root or through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
deps=${TAMBY_WINDOWS_DEPS:-$root/build/windows-deps}
mkdir -p "$deps"
deps=$(cd "$deps" && pwd)
prefix=$deps/prefix
host=x86_64-w64-mingw32
jobs=$(nproc)
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
nice=(nice -n 19)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

step() { printf '\n== %s\n' "$*"; }
done_stamp() { [ -f "$deps/stamps/$1" ]; }
mark_done() { mkdir -p "$deps/stamps" && date -u +%FT%TZ >"$deps/stamps/$1"; }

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
  if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
    $sudo apt-get update
    $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi
export CC=$host-gcc-posix CXX=$host-g++-posix

# --- Debian's source packages ---------------------------------------------
# deb-src lines for the mirror this machine already uses, when none exist.
have_deb_src() {
  grep -qsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}
add_deb_src() {
  local f tmp
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed -n '/^Types:/,$p' "$f" | sed -E 's/^Types:.*/Types: deb-src/' >>"$tmp" && echo >>"$tmp"
  done
  if [ ! -s "$tmp" ] && [ -f /etc/apt/sources.list ]; then
    grep -E '^deb[[:space:]]' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$tmp.list" || true
    [ -s "$tmp.list" ] && $sudo install -m 644 "$tmp.list" /etc/apt/sources.list.d/tamby-deb-src.list
    rm -f "$tmp" "$tmp.list"
    return
  fi
  $sudo install -m 644 "$tmp" /etc/apt/sources.list.d/tamby-deb-src.sources
  rm -f "$tmp"
}

# fetch_source <source package>: unpacks it under $deps/src once; prints its folder.
fetch_source() {
  local pkg=$1 dir
  mkdir -p "$deps/src"
  dir=$(find "$deps/src" -maxdepth 1 -type d -name "$pkg-[0-9]*" | head -n1)
  if [ -z "$dir" ]; then
    if ! have_deb_src; then
      add_deb_src >&2
      $sudo apt-get update >&2
    fi
    # The newest version first; where a mirror lacks its files (security
    # updates are not on every mirror), the release's own version.
    local tmp
    tmp=$(mktemp -d "$deps/src/.get.XXXX")
    (cd "$tmp" && apt-get source --only-source "$pkg" >&2) ||
      { rm -rf "${tmp:?}"/* && (cd "$tmp" && apt-get source --only-source "$pkg/$codename" >&2); }
    dir=$(find "$tmp" -maxdepth 1 -type d -name "$pkg-[0-9]*" | head -n1)
    [ -n "$dir" ] && mv "$dir" "$deps/src/" && dir=$deps/src/$(basename "$dir")
    rm -rf "$tmp"
  fi
  [ -n "$dir" ] || { echo "no source for $pkg" >&2; return 1; }
  echo "$dir"
}

# The libraries that build with CMake use the program's own toolchain file.
export TAMBY_WINDOWS_DEPS=$deps
toolchain=$root/cmake/windows-toolchain.cmake

export CPPFLAGS="-I$prefix/include -DXML_STATIC" LDFLAGS="-L$prefix/lib"

# cmake_lib <name> <source folder> <options...>: a static library into $prefix.
cmake_lib() {
  local name=$1 src=$2
  shift 2
  rm -rf "$deps/obj/$name"
  "${nice[@]}" cmake -S "$src" -B "$deps/obj/$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null
  # Debian's security patches to expat test "XML_DTD == 1", which its
  # autotools header defines and its CMake header leaves empty.
  [ "$name" = expat ] && sed -i 's/^#define XML_DTD$/#define XML_DTD 1/' "$deps/obj/$name/expat_config.h"
  "${nice[@]}" cmake --build "$deps/obj/$name" -j"$jobs" >/dev/null
  cmake --install "$deps/obj/$name" >/dev/null
}

if ! done_stamp expat; then
  step "expat for Windows"
  src=$(fetch_source expat)
  cmake_lib expat "$src/expat" -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF \
    -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF
  mark_done expat
fi

if ! done_stamp libpng; then
  step "libpng for Windows"
  src=$(fetch_source libpng1.6)
  cmake_lib libpng "$src" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
  mark_done libpng
fi

if ! done_stamp libjpeg; then
  step "libjpeg for Windows"
  src=$(fetch_source libjpeg-turbo)
  cmake_lib libjpeg "$src" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
    -DWITH_SIMD=OFF
  mark_done libjpeg
fi

if ! done_stamp googletest; then
  step "GoogleTest for Windows"
  # Debian ships its sources; the tests link it statically like the program.
  cmake_lib googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  mark_done googletest
fi

if ! done_stamp wxwidgets; then
  step "wxWidgets for Windows (static; the longest step)"
  src=$(fetch_source wxwidgets3.2)
  # An interrupted build goes on where it stopped: configured once, then make.
  mkdir -p "$deps/obj/wx"
  (cd "$deps/obj/wx" &&
    { [ -f Makefile ] || "${nice[@]}" "$src/configure" --host=$host --prefix="$prefix" --with-msw \
      --disable-shared --enable-unicode --disable-debug_info \
      --with-zlib=sys --with-expat=sys --with-libpng=sys --with-libjpeg=sys \
      --without-libtiff --without-liblzma --without-opengl --with-regex=builtin \
      --disable-webview --disable-mediactrl --disable-stc --disable-richtext \
      --disable-ribbon --disable-propgrid --disable-aui \
      --disable-sound --disable-tests >configure.log 2>&1 || { rm -f Makefile; false; }; } &&
    "${nice[@]}" make -j"$jobs" >make.log 2>&1 && make install >install.log 2>&1) || {
    echo "wxWidgets failed; see $deps/obj/wx/*.log" >&2
    tail -n 30 "$deps/obj/wx/"*.log >&2
    exit 1
  }
  mark_done wxwidgets
fi

step "libraries ready in $prefix"
[ "${1:-}" = deps ] && exit 0

# --- the program for Windows, and what runs of it under Wine ---------------
export WINEPREFIX=${WINEPREFIX:-$deps/wine}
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
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1 || true
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1 || true
# A Wine server left from an earlier X server would lend its dead desktop to
# the next program: each session on a virtual X server starts without one.
end_wine() { wineserver -k >/dev/null 2>&1 || true; wineserver -w >/dev/null 2>&1 || true; }
end_wine
status=0
{ "${nice[@]}" cmake --preset windows >/dev/null && "${nice[@]}" cmake --build --preset windows; } ||
  status=$?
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
  "${xvfb[@]}" ctest --preset windows || status=$?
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
  grep -q "v2.14" "$log" 2>/dev/null || status=1
  grep -q " error: " "$log" 2>/dev/null && status=1
  result $status "tamby-update.exe under Wine: no window, a text missing or an error logged"
  [ -f "$log" ] && sed 's/^/  log: /' "$log"
  [ -s "$shot" ] && echo "screenshot: $shot"
fi

echo
echo "windows-build: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
