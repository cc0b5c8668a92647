#!/bin/sh
# The manual pages as the build makes them render without a warning, name
# the release they belong to, and `man` shows them.
#
#   sh man_test.sh MAN_DIR RELEASE PAGE...
set -eu
dir=$1
release=$2
shift 2
for page in "$@"; do
  file=$dir/$page
  warnings=$(groff -man -Tutf8 -ww -z "$file" 2>&1)
  [ -z "$warnings" ] || { echo "$page: $warnings" >&2; exit 1; }
  grep -q "^\.TH .*$release" "$file" || { echo "$page: no release $release in .TH" >&2; exit 1; }
  if grep -q '@[A-Z_]*@' "$file"; then echo "$page: unreplaced @NAME@" >&2; exit 1; fi
  text=$(MANWIDTH=80 man -l "$file" 2>&1)
  case $text in
    *NAME*SYNOPSIS*DESCRIPTION*) ;;
    *) echo "$page: man shows no NAME, SYNOPSIS and DESCRIPTION" >&2; exit 1 ;;
  esac
done
echo "$# manual pages render"
