#!/usr/bin/env bash
# Cross-builds the libraries of the Windows build with mingw-w64 from Debian's
# source packages: expat, libpng, libjpeg, GoogleTest (Debian's own sources)
# and wxWidgets 3.2, static, configured with only what the program uses.
#
# Usage: scripts/windows-deps.sh     (called by scripts/windows-build.sh)
# Prints, as its last line, the folder the libraries are in ("prefix/" below
# it); the toolchain file finds them there through TAMBY_WINDOWS_DEPS.
#
# The libraries are cached outside the checkout, in $TAMBY_WINDOWS_CACHE
# (default: ~/.cache/tamby-windows), one folder per key: the compilers'
# versions, the versions of the sources and of zlib, and this script and the
# toolchain file. A run with a known key builds nothing; a new key builds
# everything and, once done, removes the folders of other keys. Where the
# package servers cannot be reached, the libraries built before with the same
# compilers, zlib and scripts are used as they are: a warm cache needs no
# network.
#
# The source packages come through a private apt configuration in the cache
# (deb-src entries made from the system's own sources): the system's apt
# configuration is not touched. Each step writes a log; when one fails, its
# log is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=${TAMBY_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tamby-windows}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
host=x86_64-w64-mingw32
jobs=$(nproc)
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
nice=(nice -n 19)
export CC=$host-gcc-posix CXX=$host-g++-posix

say() { printf '== %s\n' "$*" >&2; }
# run <log> <command...>: the command's output into the log; on failure the
# log is printed (its last 400 lines when longer) and the script ends.
run() {
  local log=$1
  shift
  if ! "$@" >>"$log" 2>&1; then
    echo "FAILED: $* (log: $log)" >&2
    if [ "$(wc -l <"$log")" -gt 400 ]; then echo "... (last 400 lines)" >&2; fi
    tail -n 400 "$log" | sed 's/^/  | /' >&2
    exit 1
  fi
}

# --- the source packages, through a private apt configuration -------------
apt_dir=$cache/apt
apt_private=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
apt_setup() {
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  : >"$apt_dir/sources.list"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    { grep -E '^deb[[:space:]]' "$f" || true; } | sed 's/^deb /deb-src /' \
      >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  apt-get "${apt_private[@]}" update >"$cache/apt.log" 2>&1
}

# version_of <source package>[/<release>]: the version apt would fetch.
version_of() {
  apt-get "${apt_private[@]}" source --print-uris --only-source "$1" 2>/dev/null |
    sed -nE "s/^'[^']*' [^_]+_([^ ]+)\.dsc .*/\1/p" | head -n1
}
# fetch <source package>: unpacks it under $cache/src once (the newest
# version; where the mirror lacks its files, as security updates may, the
# release's own) and sets $src to its folder and $version to its version.
fetch() {
  local pkg=$1 spec want tmp dir
  for spec in "$pkg" "$pkg/$codename"; do
    want=$(version_of "$spec")
    [ -n "$want" ] || continue
    src=$cache/src/${pkg}_$want version=$want
    [ -d "$src" ] && return 0
    mkdir -p "$cache/src"
    tmp=$(mktemp -d "$cache/src/.get.XXXX")
    if (cd "$tmp" && apt-get "${apt_private[@]}" source --only-source "$spec") \
      >>"$cache/apt.log" 2>&1; then
      dir=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)
      mv "$dir" "$src"
      rm -rf "$tmp"
      return 0
    fi
    rm -rf "$tmp"
  done
  echo "FAILED: no source for $pkg (log: $cache/apt.log)" >&2
  tail -n 40 "$cache/apt.log" >&2
  exit 1
}

# What the key holds before the sources' versions: known without a network.
local_key="$($CC --version | head -n1)
$($CXX --version | head -n1)
zlib $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
googletest $(dpkg-query -W -f='${Version}' googletest)
$(sha256sum "$root/scripts/windows-deps.sh" "$root/cmake/windows-toolchain.cmake" | cut -d' ' -f1)"

# Without the package servers: the libraries once built from these.
if ! apt_setup || [ -z "$(version_of expat)" ]; then
  for dir in "$cache"/*/; do
    if [ -f "$dir/done" ] && [[ "$(cat "$dir/key" 2>/dev/null)" == "$local_key"$'\n'* ]]; then
      say "package servers not reached (log: $cache/apt.log); libraries cached in ${dir%/}"
      echo "${dir%/}"
      exit 0
    fi
  done
  echo "FAILED: the package servers cannot be reached and no libraries are cached" \
    "for these compilers (log: $cache/apt.log)" >&2
  tail -n 20 "$cache/apt.log" >&2
  exit 1
fi

declare -A srcs
key_text=$local_key
for pkg in expat libpng1.6 libjpeg-turbo wxwidgets3.2; do
  fetch "$pkg"
  srcs[$pkg]=$src
  key_text+=$'\n'"$pkg $version"
done
key=$(printf '%s\n' "$key_text" | sha256sum | cut -c1-16)
deps=$cache/$key
if [ -f "$deps/done" ]; then
  say "libraries cached in $deps"
  echo "$deps"
  exit 0
fi

say "building the libraries for Windows into $deps (key $key)"
rm -rf "$deps"
mkdir -p "$deps/logs"
printf '%s\n' "$key_text" >"$deps/key"
prefix=$deps/prefix
logs=$deps/logs
export TAMBY_WINDOWS_DEPS=$deps CPPFLAGS="-I$prefix/include -DXML_STATIC" LDFLAGS="-L$prefix/lib"
toolchain=$root/cmake/windows-toolchain.cmake

# cmake_lib <name> <source folder> <options...>: a static library into $prefix.
cmake_lib() {
  local name=$1 dir=$2 start=$SECONDS
  shift 2
  run "$logs/$name.log" "${nice[@]}" cmake -S "$dir" -B "$deps/obj/$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -Wno-dev "$@"
  # Debian's security patches to expat test "XML_DTD == 1", which its
  # autotools header defines and its CMake header leaves empty.
  [ "$name" = expat ] && sed -i 's/^#define XML_DTD$/#define XML_DTD 1/' "$deps/obj/$name/expat_config.h"
  run "$logs/$name.log" "${nice[@]}" cmake --build "$deps/obj/$name" -j"$jobs"
  run "$logs/$name.log" cmake --install "$deps/obj/$name"
  rm -rf "$deps/obj/$name"
  say "$name: $((SECONDS - start)) s"
}

cmake_lib expat "${srcs[expat]}/expat" -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF \
  -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF
cmake_lib libpng "${srcs[libpng1.6]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
  -DPNG_EXECUTABLES=OFF
cmake_lib libjpeg "${srcs[libjpeg-turbo]}" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
  -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF
# Debian ships GoogleTest's sources; the tests link it statically like the program.
cmake_lib googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

# wxWidgets: every optional feature off, then on again only what the program
# and its libraries use (the XRC and HTML libraries, the window's controls,
# images from memory, the message dialog, accessibility through OLE, the
# event loop of the terminal mode and of the tests without a window), and what
# wxWidgets' own Windows code and XRC's handlers need even where the program
# does not (the registry, menus, text entry, list boxes, font enumeration).
# Precompiled headers make up for the one big header every file includes.
start=$SECONDS
wx_features=(
  --disable-all-features --enable-pch --enable-threads --enable-exceptions
  --enable-xrc --enable-html --enable-image --enable-xpm --enable-button
  --enable-stattext --enable-statbmp --enable-gauge --enable-msgdlg --enable-timer
  --enable-datetime --enable-filesystem --enable-streams --enable-longlong
  --enable-file --enable-ffile --enable-textfile --enable-log --enable-stdpaths
  --enable-dynlib --enable-dynamicloader --enable-cmdline --enable-intl
  --enable-sysoptions --enable-uxtheme --enable-wxdib --enable-dccache
  --enable-ole --enable-dataobj --enable-variant --enable-accessibility
  --enable-regkey --enable-textctrl --enable-listbox --enable-menus --enable-menubar
  --enable-fontenum --enable-baseevtloop --enable-stopwatch
)
mkdir -p "$deps/obj/wx"
cd "$deps/obj/wx"
run "$logs/wx-configure.log" "${nice[@]}" "${srcs[wxwidgets3.2]}/configure" --host=$host \
  --prefix="$prefix" --with-msw --disable-shared --enable-unicode --disable-debug_info \
  --disable-tests --with-zlib=sys --with-expat=sys --with-libpng=sys --with-libjpeg=sys \
  --without-libtiff --without-liblzma --without-opengl --with-regex=builtin "${wx_features[@]}"
run "$logs/wx-make.log" "${nice[@]}" make -j"$jobs"
run "$logs/wx-install.log" make install
cd "$root"
rm -rf "$deps/obj"
say "wxWidgets: $((SECONDS - start)) s"

touch "$deps/done"
for other in "$cache"/*/; do
  other=${other%/}
  case $(basename "$other") in apt | src | "$key") ;; *) [ -f "$other/key" ] && rm -rf "$other" ;; esac
done
echo "$deps"
