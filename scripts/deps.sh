#!/bin/sh
# Installs the Debian packages the build and tests need, when missing,
# and those named as arguments.
set -e
need=""
for pkg in cmake ninja-build g++ libgtest-dev pkgconf dpkg-dev binutils groff-base man-db "$@"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need="$need $pkg"
done
if [ -n "$need" ]; then
  echo "installing:$need"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need
fi
