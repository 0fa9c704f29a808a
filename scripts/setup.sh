#!/usr/bin/env bash
# Installs the Debian packages that building and running Halvora Desktop need; with --with-tests
# also those that only the tests need. Safe to run again: apt-get skips what is already there.
#   setup.sh [--with-tests]
set -euo pipefail

with_tests=0
for arg in "$@"; do
  case $arg in
    --with-tests) with_tests=1 ;;
    *) echo "setup.sh: unknown argument: $arg (known: --with-tests)" >&2; exit 2 ;;
  esac
done

packages=(
  # build and libraries
  libwebkit2gtk-4.1-dev libgtk-3-dev nlohmann-json3-dev libsdbus-c++-dev libsystemd-dev
  libsecret-1-dev libudev-dev libboost1.81-dev libssl-dev libtomlplusplus-dev libbrotli-dev zlib1g-dev
  libspdlog-dev libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  ninja-build cmake pkg-config g++
  # the settings file goes onto a gateway SD card through mtools; card blocks are checked with XXH3
  mtools libxxhash-dev
  # the web interface is built with Node.js and npm
  nodejs npm
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  # libcurl: the floor of the Edge fetch benchmarks (a kept-alive curl transfer into memory)
  libcurl4-openssl-dev
  xvfb xauth imagemagick dbus python3 python3-dbus python3-gi python3-cryptography gnome-keyring
  umockdev openssh-server openssh-client webkit2gtk-driver clang libclang-rt-14-dev x11-utils libxtst-dev
  tesseract-ocr tesseract-ocr-eng desktop-file-utils appstream
  # gateway SD card tests make partitioned images (sfdisk, mkfs.vfat, fsck.vfat) and script the file
  # server with curl (also the download benchmark's floor)
  fdisk dosfstools curl
  # secret-tool: tests store controller link keys in the keyring
  libsecret-tools
)
((with_tests)) && packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  # node and npm may come with the machine image rather than from Debian
  if [[ $p == nodejs && -x "$(command -v node)" ]] || [[ $p == npm && -x "$(command -v npm)" ]]; then
    continue
  fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
