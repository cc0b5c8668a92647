#!/bin/sh
# The main job on a built-in sample: a Quimb base, a JAM base and a *.MSG
# area are
# filled with msgarea, some messages private and received; purlex zaps
# those, and msgarea shows the areas before and after and checks them.
set -e
BUILD=${1:-build/release}
MSGAREA="$BUILD/tools/msgarea"
PURLEX="$BUILD/app/purlex"
for program in "$MSGAREA" "$PURLEX"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is not built; run 'make demo'" >&2
    exit 1
  fi
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/purlex-demo.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
trap 'exit 1' INT TERM

# Twelve messages: private+received (0x0005) ones among private-only,
# received-only, local and plain ones.
fill() {
  area=$1
  type=$2
  n=0
  for entry in \
    "Alice Amber:0005" "Bob Brown:0000" "Carol Crane:0001" "Dave Dunn:0005" \
    "Erin Eames:0004" "Frank Fox:0100" "Gina Gray:0005" "Hank Hill:0005" \
    "Ivy Irons:0000" "Jack Jones:0001" "Kim Kane:0005" "Lou Lane:0104"; do
    n=$((n + 1))
    name=${entry%:*}
    attr=${entry#*:}
    "$MSGAREA" post "$area" "$type" --from "Sysop" --to "$name" \
      --subj "Sample message $n" --attr "0x$attr" \
      --orig 2:250/10 --dest 2:250/20 --date "$(printf '22 Dec 26  10:%02d:00' "$n")" \
      --ctrl "MSGID: 2:250/10 $(printf '%08x' "$n")" \
      --text "Hello $name,
this is sample message $n.
-- Sysop" >/dev/null
  done
}

show() {
  echo "\$ msgarea list $1 '$2'"
  "$MSGAREA" list "$1" "$2"
}

demo() {
  title=$1
  area=$2
  type=$3
  echo
  echo "=== $title"
  mkdir -p "$(dirname "$area")"
  "$MSGAREA" create "$area" "$type"
  fill "$area" "$type"
  show "$area" "$type"
  echo
  echo "\$ purlex $area '$type'"
  "$PURLEX" "$area" "$type"
  echo
  show "$area" "$type"
  echo "\$ msgarea check $area '$type'"
  "$MSGAREA" check "$area" "$type"
}

echo "Columns of msgarea list: number, UID, attribute (hex), from, to, subject, date."
demo "A Quimb base (echo.sqd, echo.sqi)" "$WORK/echo" quimb
demo "A JAM base (echo.jhr, .jdt, .jdx, .jlr; a kill leaves a gap in the numbers)" \
  "$WORK/jam/echo" jam
demo "A *.MSG area (a directory of numbered files)" "$WORK/netmail" '*.msg'
echo
echo "Every private+received message (attribute 0005) is gone; the rest stay."
