#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks it as
# a Debian maintainer would: lintian without errors or warnings, the files it
# must hold, a manual page that renders without warnings, and a program that
# answers --version without a display.
# Usage: scripts/check-package.sh [BUILD_DIR (default build/default)]
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build/default}" && pwd)"

(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls -t "$build"/tamby-update_*.deb | head -n 1)"
echo "package: $deb"

status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# lintian warns about running as root (CI containers do); its verdict is the
# exit status and the tags it prints.
if ! lintian --fail-on error,warning "$deb"; then fail "lintian reports errors or warnings"; fi

contents="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for path in \
  ./usr/bin/tamby-update \
  ./usr/lib/udev/rules.d/70-tamby-update.rules \
  ./usr/share/applications/tamby-update.desktop \
  ./usr/share/icons/hicolor/16x16/apps/tamby-update.png \
  ./usr/share/icons/hicolor/32x32/apps/tamby-update.png \
  ./usr/share/icons/hicolor/48x48/apps/tamby-update.png \
  ./usr/share/icons/hicolor/64x64/apps/tamby-update.png \
  ./usr/share/icons/hicolor/128x128/apps/tamby-update.png \
  ./usr/share/man/man1/tamby-update.1.gz \
  ./usr/share/doc/tamby-update/README.md \
  ./usr/share/doc/tamby-update/copyright \
  ./usr/share/doc/tamby-update/changelog.Debian.gz; do
  grep -qx "$path" <<<"$contents" || fail "the package does not hold $path"
done

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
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

[ $status -eq 0 ] && echo "package checks: pass"
exit $status
