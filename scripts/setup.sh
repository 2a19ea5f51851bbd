#!/usr/bin/env bash
# Installs the Debian packages Orvanto needs on Debian 12, 13 or testing. Idempotent: when every
# package is present it returns without touching apt.
#
#   ./scripts/setup.sh          what the demo and the tests need (compilers, GoogleTest, Xvfb...)
#   ./scripts/setup.sh --user   only what `cmake --preset release` needs to build, install and
#                               package the plug-in and orvanto-doctor
#
# ORVANTO_GUI=1 adds obs-studio (the GUI tests).
. "$(dirname "$0")/lib/help.sh" && script_help "$0" "$@"
set -euo pipefail

user=0
case "${1:-}" in
"") ;;
--user) user=1 ;;
*)
  echo "usage: $0 [--user]" >&2
  exit 2
  ;;
esac

# The release build: the compiler, CMake, and the libraries the plug-in and the doctor link;
# dpkg-dev and file for the package (dpkg-shlibdeps).
release_packages=(
  build-essential cmake pkg-config
  libobs-dev libsimde-dev libplist-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev
  dpkg-dev file
)
packages=(
  "${release_packages[@]}" clang
  googletest libgtest-dev libgmock-dev nlohmann-json3-dev
  ffmpeg xvfb xauth x11-apps imagemagick xdotool
  usbmuxd libusbmuxd-tools
  libgl1-mesa-dri libegl-mesa0 util-linux procps
)
if [ "${ORVANTO_GUI:-0}" = 1 ]; then
  packages+=(obs-studio)
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
updated=0

# Installs those of the given packages that are not installed yet.
install_missing() {
  local missing=() p status
  for p in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ $updated = 0 ]; then
    $sudo apt-get update -qq
    updated=1
  fi
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

if [ $user = 1 ]; then
  install_missing "${release_packages[@]}"
  exit 0
fi
install_missing "${packages[@]}"

# The sanitizer and libFuzzer runtime of the clang just installed (clang 14 on Debian 12, 19 on
# Debian 13): named after the major version that Debian's "clang" package depends on.
clang_major=$(dpkg-query -W -f='${Depends}' clang | grep -o 'clang-[0-9]\+' | head -1)
[ -n "$clang_major" ] || { echo "setup: cannot tell which clang the package clang is" >&2; exit 1; }
install_missing "libclang-rt-${clang_major#clang-}-dev"

# The one clang-format whose verdict the format check takes (other majors format a few places
# differently), on every release whose archive has it; test.sh says so when it is missing.
format_package=clang-format-22
if ! dpkg-query -W -f='${Status}' "$format_package" 2>/dev/null | grep -q "ok installed" &&
  apt-cache show "$format_package" >/dev/null 2>&1; then
  install_missing "$format_package"
fi
