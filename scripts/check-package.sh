#!/usr/bin/env bash
# Builds the Debian package as it ships (preset "package": the compiler and
# linker flags of dpkg-buildflags) and checks it as a Debian maintainer would:
# lintian without errors or warnings, hardening-check, the files it must hold,
# AppStream metadata that validates, a manual page that renders without
# warnings, and a program that answers --version without a display. Then it
# builds the package again in another build tree from the same sources and
# requires the same bytes; diffoscope shows what differs.
# Usage: scripts/check-package.sh   (build trees: build/package and
# build/package-again)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/package
again=build/package-again

# The package built in `dir` with the preset "package": the program and its
# documentation, then cpack. Prints the package's path.
package() {
  local dir=$1 log=$1/package-build.log
  mkdir -p "$dir"
  if ! { cmake --preset package -B "$dir" &&
         cmake --build "$dir" --target tamby-update tamby_package_docs &&
         (cd "$dir" && rm -f tamby-update_*.deb && cpack -G DEB); } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "FAIL: the package does not build in $dir (log: $log)" >&2
    exit 1
  fi
  ls "$dir"/tamby-update_*.deb
}

deb="$(package "$build")"
echo "package: $deb"

status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# lintian warns about running as root (CI containers do); its verdict is the
# exit status and the tags it prints.
if ! lintian --fail-on error,warning "$deb"; then fail "lintian reports errors or warnings"; fi

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

# Every hardening feature of dpkg-buildflags; Debian 12's does not turn on
# control-flow protection.
if ! hardening-check --nocfprotection "$root/usr/bin/tamby-update"; then
  fail "hardening-check finds a feature missing"
fi

# The program's one id, as the AppStream component gives it: the desktop
# entry and the icons are named by it, and the entry's icon is it.
metainfo="$(cd "$root" && ls ./usr/share/metainfo/*.metainfo.xml | head -n 1)"
id="$(sed -n 's:.*<id>\(.*\)</id>.*:\1:p' "$root/$metainfo")"
[ "$metainfo" = "./usr/share/metainfo/$id.metainfo.xml" ] || fail "the metainfo file is not named by its id $id"
desktop=./usr/share/applications/$id.desktop
dissector=./usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/wireshark/plugins/tamby-update.lua
contents="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for path in \
  ./usr/bin/tamby-update \
  ./usr/lib/udev/rules.d/70-tamby-update.rules \
  "$desktop" \
  "$metainfo" \
  ./usr/share/icons/hicolor/16x16/apps/$id.png \
  ./usr/share/icons/hicolor/32x32/apps/$id.png \
  ./usr/share/icons/hicolor/48x48/apps/$id.png \
  ./usr/share/icons/hicolor/64x64/apps/$id.png \
  ./usr/share/icons/hicolor/128x128/apps/$id.png \
  ./usr/share/man/man1/tamby-update.1.gz \
  "$dissector" \
  ./usr/share/doc/tamby-update/README.md \
  ./usr/share/doc/tamby-update/docs/first-contact.md \
  ./usr/share/doc/tamby-update/copyright \
  ./usr/share/doc/tamby-update/changelog.Debian.gz; do
  grep -qx "$path" <<<"$contents" || fail "the package does not hold $path"
done

# The dissector as packaged loads in tshark (as root too: see docs/first-contact.md).
if [ -f "$root/$dissector" ] &&
  ! tshark -G protocols -X "lua_script:$root/$dissector" 2>/dev/null | grep -q $'\ttamby$'; then
  fail "tshark does not load the packaged dissector"
fi

if [ -f "$root/$metainfo" ] && ! appstreamcli validate --no-net --pedantic "$root/$metainfo"; then
  fail "appstreamcli does not validate the AppStream metadata"
fi
if [ -f "$root/$desktop" ]; then
  desktop-file-validate "$root/$desktop" || fail "desktop-file-validate finds fault with $desktop"
  grep -qx "Icon=$id" "$root/$desktop" || fail "the desktop entry's icon is not $id"
fi

# The udev rule and the modalias name the instrument alone: its vendor and
# its product, the same in both.
rule="$(grep -v '^#' "$root/usr/lib/udev/rules.d/70-tamby-update.rules")"
vendor="$(sed -n 's/.*ATTR{idVendor}=="\([0-9a-f]\{4\}\)".*/\1/p' <<<"$rule")"
product="$(sed -n 's/.*ATTR{idProduct}=="\([0-9a-f]\{4\}\)".*/\1/p' <<<"$rule")"
[ -n "$vendor" ] && [ -n "$product" ] || fail "the udev rule does not name a vendor and a product: $rule"
modalias="usb:v${vendor^^}p${product^^}d*"
grep -qF "<modalias>$modalias</modalias>" "$root/$metainfo" ||
  fail "the AppStream metadata does not claim $modalias"

page="$root/usr/share/man/man1/tamby-update.1.gz"
if [ -f "$page" ]; then
  text="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$root/man.err")" ||
    fail "man -l cannot render the manual page"
  [ -s "$root/man.err" ] && fail "man -l warns: $(cat "$root/man.err")"
  for section in NAME SYNOPSIS OPTIONS "EXIT STATUS"; do
    grep -q "^$section" <<<"$text" || fail "the manual page has no $section"
  done
fi

version="$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/tamby-update" --version)" ||
  fail "the packaged program does not answer --version"
echo "packaged program: $version"

# Reproducible: the same sources built again from nothing, in another
# folder, give the same bytes.
rm -rf "$again"
rebuilt="$(package "$again")"
if cmp -s "$deb" "$rebuilt"; then
  echo "reproducible: $(sha256sum "$deb" | cut -d' ' -f1)"
else
  diffoscope --text - "$deb" "$rebuilt" || true
  fail "the package built again in $again differs (diffoscope above)"
fi

[ $status -eq 0 ] && echo "package checks: pass"
exit $status
