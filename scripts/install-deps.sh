#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test the updater.
# Idempotent; runs as root or through sudo.
# Usage: scripts/install-deps.sh [kernel]   (kernel: also what
# scripts/kernel-test.sh needs to build and boot its virtual machine)
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libwxgtk3.2-dev libgtk-3-dev libusb-1.0-0-dev libpcap-dev tshark
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus python3-dbusmock libx11-dev libxtst-dev
  at-spi2-core python3-pyatspi python3-xlib gir1.2-gtk-3.0
  orca metacity weston
  umockdev libumockdev-dev
  clang libclang-rt-14-dev
  lintian man-db groff-base
  devscripts diffoscope-minimal appstream desktop-file-utils
)
if [ "${1:-}" = kernel ]; then
  # QEMU, the guest's shell and tools, the kernel's decompression, and the
  # libraries of the udev daemon that the test copies into the guest.
  packages+=(
    qemu-system-x86 busybox-static python3 binutils tcpdump
    libkmod2 libacl1 libblkid1 libcap2 libselinux1 libzstd1 liblzma5 libssl3 libpcre2-8-0
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"; then
  $sudo apt-get -o DPkg::Lock::Timeout=600 update
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi
