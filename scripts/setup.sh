#!/usr/bin/env bash
# Installs everything Orvanto needs to build, test and demo on Debian 12.
# Idempotent: when every package is present it returns without touching apt.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang clang-format libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev nlohmann-json3-dev
  libobs-dev libplist-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev
  ffmpeg xvfb xauth x11-apps imagemagick xdotool
  usbmuxd libusbmuxd-tools
  libgl1-mesa-dri libegl-mesa0 util-linux procps
  dpkg-dev file
)
if [ "${ORVANTO_GUI:-0}" = 1 ]; then
  packages+=(obs-studio)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
