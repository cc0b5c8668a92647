#!/bin/sh
# The version is written in one place, project() of the top CMakeLists.txt:
# no other file of the source tree spells it, neither as MAJOR.MINOR.PATCH
# nor as the release name the programs show.
#
#   sh version_test.sh SOURCE_DIR VERSION RELEASE
set -eu
source=$1
version=$2
release=$3
cd "$source"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files)
else
  files=$(find . -path ./build -prune -o -type f -print)
fi
# Fuzz inputs are bytes, not text that states a version.
# shellcheck disable=SC2086
found=$(printf '%s\n' $files | grep -v '^\(\./\)\{0,1\}fuzz/corpus/' |
  xargs grep -nwF -e "$version" -e "$release" 2>/dev/null |
  grep -v "^\(\./\)\{0,1\}CMakeLists.txt:[0-9]*:project(" || true)
if [ -n "$found" ]; then
  echo "the version is written by hand here too; take it from the build instead:" >&2
  printf '%s\n' "$found" >&2
  exit 1
fi
echo "version $version (release $release) is written once"
