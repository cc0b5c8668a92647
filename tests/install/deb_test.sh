#!/bin/sh
# The Debian packages: their control fields and file lists, then the
# examples built and run against them, unpacked into a scratch root.
#
#   sh deb_test.sh PACKAGE_DIR SOURCE_DIR
set -eu
packages=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/purlex-deb.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg --print-architecture)

fail() {
  echo "deb: $*" >&2
  exit 1
}

deb_of() { # PACKAGE: its file
  set -- "$packages/$1"_*_"$arch".deb
  [ -f "$1" ] || fail "no package $1"
  echo "$1"
}
runtime=$(deb_of libmsgbase0)
dev=$(deb_of libmsgbase-dev)
programs=$(deb_of purlex)
version=$(dpkg-deb -f "$runtime" Version)

field_is() { # DEB FIELD VALUE
  got=$(dpkg-deb -f "$1" "$2")
  [ "$got" = "$3" ] || fail "$(basename "$1"): $2 is '$got', not '$3'"
}
field_has() { # DEB FIELD PATTERN (grep -E)
  dpkg-deb -f "$1" "$2" | grep -Eq "$3" || fail "$(basename "$1"): $2 '$(dpkg-deb -f "$1" "$2")' lacks $3"
}
field_lacks() { # DEB FIELD PATTERN
  if dpkg-deb -f "$1" "$2" | grep -Eq "$3"; then fail "$(basename "$1"): $2 has $3"; fi
}

for deb in "$runtime" "$dev" "$programs"; do
  field_is "$deb" Version "$version"
  field_is "$deb" Architecture "$arch"
done
field_is "$runtime" Section libs
field_is "$dev" Section libdevel
field_has "$runtime" Depends 'libstdc\+\+6'
field_has "$runtime" Depends 'libc6'
field_has "$dev" Depends "libmsgbase0 \(= $version\)"
field_lacks "$programs" Depends libmsgbase
# The first line of a description is the package's summary.
summary=$(dpkg-deb -f "$runtime" Description | head -n 1)
[ "$summary" = "FidoNet message-base library (MSGBASE)" ] || fail "libmsgbase0's summary: $summary"
dpkg-deb -I "$runtime" shlibs | grep -q "^libmsgbase 0 libmsgbase0 (>= $version)$" ||
  fail "libmsgbase0's shlibs entry: $(dpkg-deb -I "$runtime" shlibs)"
dpkg-deb -I "$runtime" postinst | grep -q ldconfig || fail "libmsgbase0 does not run ldconfig"

# Exactly these files (and links), nothing else.
files_are() { # DEB EXPECTED...
  deb=$1
  shift
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort >"$work/got"
  printf '%s\n' "$@" | sort >"$work/want"
  diff -u "$work/want" "$work/got" >"$work/diff" ||
    { cat "$work/diff" >&2; fail "$(basename "$deb"): other files than expected"; }
}
lib=usr/lib/$multiarch
files_are "$runtime" "$lib/libmsgbase.so.$version" "$lib/libmsgbase.so.0"
files_are "$dev" usr/include/purlex/msgbase.h usr/include/purlex/msgbase_version.h \
  "$lib/libmsgbase.so" "$lib/libmsgbase.a" "$lib/pkgconfig/purlex.pc" \
  "$lib/cmake/Purlex/PurlexConfig.cmake" "$lib/cmake/Purlex/PurlexConfigVersion.cmake" \
  "$lib/cmake/Purlex/PurlexSharedTargets.cmake" \
  "$lib/cmake/Purlex/PurlexSharedTargets-release.cmake" \
  "$lib/cmake/Purlex/PurlexStaticTargets.cmake" \
  "$lib/cmake/Purlex/PurlexStaticTargets-release.cmake" usr/share/man/man3/msgbase.3
files_are "$programs" usr/bin/purlex usr/bin/msgarea usr/share/man/man1/purlex.1 \
  usr/share/man/man1/msgarea.1

# Unpacked together, the packages are a system with the library installed.
root=$work/root
for deb in "$runtime" "$dev" "$programs"; do dpkg -x "$deb" "$root"; done
grep -q "MSGBASE_VERSION_STRING \"$version\"" "$root/usr/include/purlex/msgbase_version.h" ||
  fail "the header's version is not the packages' $version"
"$root/usr/bin/purlex" --version | grep -q . || fail "purlex --version"

pcdir=$root/$lib/pkgconfig
bin=$work/bin
mkdir -p "$bin"
for example in msgcount msglist msgpost; do
  # shellcheck disable=SC2046
  cc -std=c99 -pedantic -Wall -Wextra -Werror $(PKG_CONFIG_LIBDIR=$pcdir pkg-config --cflags purlex) \
    -o "$bin/$example" "$source/examples/$example.c" \
    $(PKG_CONFIG_LIBDIR=$pcdir pkg-config --libs purlex)
done
LD_LIBRARY_PATH=$root/$lib sh "$source/tests/install/examples_run.sh" "$bin" \
  "$root/usr/bin/msgarea" "$work/areas"

cmake -S "$source/examples" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
  >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; fail "configuring the examples"; }
cmake --build "$work/cmake" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; fail "building the examples"; }
LD_LIBRARY_PATH=$root/$lib sh "$source/tests/install/examples_run.sh" "$work/cmake" \
  "$root/usr/bin/msgarea" "$work/cmake/areas"

sh "$source/tests/install/man_test.sh" "$root/usr/share/man" "$("$root/usr/bin/msgarea" --version | cut -d' ' -f2)" \
  man1/purlex.1 man1/msgarea.1 man3/msgbase.3
echo "packages libmsgbase0, libmsgbase-dev and purlex $version: contents checked, examples ran"
