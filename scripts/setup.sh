#!/bin/sh
# Installs the Debian packages that the build, the tests and the demo need,
# and puts xz-utils' test files (from Debian's source package) into the build
# tree: scripts/setup.sh [<build dir>] (default: build).
# Idempotent: packages and files already present are not fetched again.
set -eu
BUILD_DIR=${1:-build}

PACKAGES="
  cmake make python3 g++ clang libclang-rt-14-dev
  gcc-arm-none-eabi binutils-arm-none-eabi libstdc++-arm-none-eabi-dev libstdc++-arm-none-eabi-newlib libnewlib-arm-none-eabi
  libgtest-dev libgmock-dev libbenchmark-dev liblzma-dev libfdt-dev
  xz-utils 7zip device-tree-compiler dpkg-dev
  qemu-system-arm qemu-user qemu-efi-arm u-boot-qemu
  dosfstools mtools
  swtpm swtpm-tools sbsigntool efitools openssl
"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "setup: installing$missing"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi

python3 "$(dirname "$0")/xz_utils_source.py" --test-files "$BUILD_DIR/xz-test-files"
