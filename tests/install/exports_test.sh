#!/bin/sh
# The shared object exports the public API and nothing else: the names
# that `nm -D --defined-only` lists are exactly the functions and
# variables that <purlex/msgbase.h> declares.
#
#   sh exports_test.sh LIBRARY CC INCLUDE_DIR...
set -eu
lib=$1
cc=$2
shift 2
includes=""
for dir in "$@"; do includes="$includes -I$dir"; done
work=$(mktemp -d "${TMPDIR:-/tmp}/purlex-exports.XXXXXX")
trap 'rm -rf "$work"' EXIT

printf '#include "purlex/msgbase.h"\n' >"$work/header.c"
# Functions: the compiler's own list of the prototypes it saw.
# shellcheck disable=SC2086
$cc -std=c99 $includes -fsyntax-only -aux-info "$work/protos" "$work/header.c"
sed -n 's/^.*\*\/ *extern \([^(]*[ *]\)\{0,1\}\([A-Za-z_][A-Za-z0-9_]*\) *(.*/\2/p' "$work/protos" \
  >"$work/declared"
# Variables: the extern declarations of the preprocessed header.
# shellcheck disable=SC2086
$cc -std=c99 $includes -E -P "$work/header.c" |
  sed -n 's/^ *extern [^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p' >>"$work/declared"
sort -u "$work/declared" -o "$work/declared"

nm -D --defined-only "$lib" | awk '{ print $NF }' | sort -u >"$work/exported"

if [ ! -s "$work/declared" ]; then
  echo "no declarations found in the header" >&2
  exit 1
fi
if ! diff -u "$work/declared" "$work/exported" >"$work/diff"; then
  echo "exports of $lib differ from the header (- declared only, + exported only):" >&2
  cat "$work/diff" >&2
  exit 1
fi
echo "$(wc -l <"$work/exported") symbols, all declared in the header"
