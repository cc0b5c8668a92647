#!/bin/sh
# The library as a user gets it: installs the build into a scratch
# prefix, then builds the examples from outside the build, against that
# install only, four ways (a C-only CMake project and plain cc with
# pkg-config, each with the shared object and with the archive), and runs
# each build of them.
#
#   sh install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER
set -eu
build=$1
source=$2
cc=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/purlex-install.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
prefix=$work/prefix
cflags="-std=c99 -pedantic -Wall -Wextra -Werror"

fail() {
  echo "install: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null
pcdir=$(dirname "$(find "$prefix" -name purlex.pc)")
libdir=$(dirname "$pcdir")
[ -f "$libdir/libmsgbase.a" ] || fail "no libmsgbase.a in $libdir"

# The same install without the shared object: what a static link sees.
cp -a "$prefix" "$work/static-prefix"
rm -f "$work/static-prefix/${libdir#"$prefix"/}"/libmsgbase.so*

needs_library() { # BINARY: does it load libmsgbase.so at run time?
  readelf -d "$1" | grep -q 'NEEDED.*libmsgbase\.so\.'
}

check_links() { # BIN_DIR shared|static
  for example in msgcount msglist msgpost; do
    if [ "$2" = shared ]; then
      needs_library "$1/$example" || fail "$1/$example does not use libmsgbase.so"
    elif needs_library "$1/$example"; then
      fail "$1/$example uses libmsgbase.so, not the archive"
    fi
  done
}

run_examples() { # BIN_DIR
  LD_LIBRARY_PATH=$libdir sh "$source/tests/install/examples_run.sh" "$1" \
    "$prefix/bin/msgarea" "$1/areas"
}

for form in shared static; do
  # pkg-config, with the --static flags for the archive.
  out=$work/pkgconfig-$form
  mkdir -p "$out"
  if [ "$form" = shared ]; then
    pc_libdir=$pcdir pc_static=""
  else
    pc_libdir=$work/static-prefix/${pcdir#"$prefix"/} pc_static=--static
  fi
  for example in msgcount msglist msgpost; do
    # shellcheck disable=SC2046,SC2086
    "$cc" $cflags $(PKG_CONFIG_LIBDIR=$pc_libdir pkg-config --cflags purlex) \
      -o "$out/$example" "$source/examples/$example.c" \
      $(PKG_CONFIG_LIBDIR=$pc_libdir pkg-config $pc_static --libs purlex)
  done
  check_links "$out" $form
  run_examples "$out"

  # find_package(Purlex) from a project that enables C alone.
  out=$work/cmake-$form
  static=OFF
  [ "$form" = static ] && static=ON
  cmake -S "$source/examples" -B "$out" -G Ninja -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" -DPurlex_USE_STATIC_LIBS=$static >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; fail "configuring the examples ($form)"; }
  cmake --build "$out" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; fail "building the examples ($form)"; }
  check_links "$out" $form
  run_examples "$out"
done

# The example of msgbase(3), as the installed page shows it, builds and
# runs on an area the examples filled.
sed -n '/^\.EX/,/^\.EE/p' "$prefix/share/man/man3/msgbase.3" |
  awk '/^\.EE/ { exit } !/^\.EX/' | sed 's/\\e/\\/g; s/\\-/-/g' >"$work/from.c"
# shellcheck disable=SC2046,SC2086
"$cc" $cflags $(PKG_CONFIG_LIBDIR=$pcdir pkg-config --cflags purlex) -o "$work/from" \
  "$work/from.c" $(PKG_CONFIG_LIBDIR=$pcdir pkg-config --libs purlex)
out=$(LD_LIBRARY_PATH=$libdir "$work/from" "$work/pkgconfig-shared/areas/quimb-area")
case $out in
  "4 messages"*"1: Sysop"*"4: Example Poster") ;;
  *) fail "the manual page's example printed: $out" ;;
esac

# The versions the install states agree with the library's own.
version=$(PKG_CONFIG_LIBDIR=$pcdir pkg-config --modversion purlex)
[ -f "$libdir/libmsgbase.so.$version" ] || fail "pkg-config says $version; $(ls "$libdir")"
grep -q "MSGBASE_VERSION_STRING \"$version\"" "$prefix/include/purlex/msgbase_version.h" ||
  fail "the header's version is not $version"
grep -q "PACKAGE_VERSION \"$version\"" "$libdir/cmake/Purlex/PurlexConfigVersion.cmake" ||
  fail "the CMake package's version is not $version"
echo "installed library used four ways: cmake and pkg-config, shared and static"
