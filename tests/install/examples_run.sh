#!/bin/sh
# Runs the example programs in BIN_DIR on a Quimb base, a JAM base and a
# *.MSG area that msgarea (MSGAREA) fills as the demo does, and checks what they
# report against what msgarea sees: the C API seen from outside.
#
#   sh examples_run.sh BIN_DIR MSGAREA WORK_DIR
set -eu
bin=$1
msgarea=$2
work=$3
mkdir -p "$work"

fail() {
  echo "examples: $*" >&2
  exit 1
}

for kind in quimb jam sdm; do
  area=$work/$kind-area
  word=$kind
  [ "$kind" = sdm ] && word='*.msg'
  "$msgarea" create "$area" "$word" >/dev/null
  for who in "Alice Amber:0x0005" "Bob Brown:0x0000" "Carol Crane:0x0001"; do
    "$msgarea" post "$area" "$word" --from Sysop --to "${who%:*}" --attr "${who#*:}" \
      --subj "Sample for ${who%:*}" --orig 2:250/10 --dest 2:250/20 \
      --text "Hello ${who%:*}." >/dev/null
  done

  out=$("$bin/msgcount" "$kind" "$area")
  [ "$out" = "$area: 3 messages, highest number 3" ] || fail "$kind count: $out"

  printf 'Posted through the C API.\nSecond line.\n' |
    "$bin/msgpost" "$kind" "$area" "Example Poster" "Bob Brown" "Hello from C" >/dev/null
  out=$("$bin/msgcount" "$kind" "$area")
  [ "$out" = "$area: 4 messages, highest number 4" ] || fail "$kind count after post: $out"

  "$bin/msglist" "$kind" "$area" >"$work/$kind.list"
  [ "$(wc -l <"$work/$kind.list")" -eq 4 ] || fail "$kind list: $(cat "$work/$kind.list")"
  grep -q '^    1  Sysop .* 2:250/10 -> Alice Amber .* 2:250/20  PR Sample for Alice Amber$' \
    "$work/$kind.list" || fail "$kind list, message 1: $(cat "$work/$kind.list")"
  grep -q '^    4  Example Poster .* -> Bob Brown .*  -- Hello from C$' "$work/$kind.list" ||
    fail "$kind list, message 4: $(cat "$work/$kind.list")"

  # What the example wrote, read back by msgarea.
  "$msgarea" show "$area" "$word" 4 >"$work/$kind.show"
  grep -q 'Posted through the C API.' "$work/$kind.show" || fail "$kind show: $(cat "$work/$kind.show")"
  grep -q 'Second line.' "$work/$kind.show" || fail "$kind show: $(cat "$work/$kind.show")"
  "$msgarea" check "$area" "$word" >/dev/null || fail "$kind check after the example's post"
done

# Failures are reported, not hidden.
if "$bin/msgcount" quimb "$work/none" 2>"$work/err"; then fail "count of a missing area succeeded"; fi
grep -q "msgcount: $work/none: no such area or message" "$work/err" || fail "error text: $(cat "$work/err")"
echo "examples ran on a Quimb base, a JAM base and a *.MSG area"
