#!/bin/sh
# Writes the seed corpus of fuzz_tools (fuzz/corpus/fuzz_tools/) with
# msgarea itself: a Quimb base and a *.MSG area whose messages name their
# charsets (UTF-7, UTF-8, LATIN-1, CP866, none) and hold tabs, line ends
# and controls that the rendering must keep in their place.
#
#   sh fuzz/tools_seeds.sh build/release
set -e
msgarea=$1/tools/msgarea
out=fuzz/corpus/fuzz_tools
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# A 32-bit little-endian length.
le32() {
  n=$1
  for shift in 0 8 16 24; do
    printf "\\$(printf %03o $(((n >> shift) & 255)))"
  done
}
# One container record: name, NUL, length, bytes.
record() {
  printf '%s\0' "$1"
  le32 "$(wc -c <"$2")"
  cat "$2"
}

fill() {
  area=$1 type=$2
  "$msgarea" create "$area" "$type"
  "$msgarea" post "$area" "$type" --from 'Al	Tab' --subj 'a+AAk-b+AA0-c+AAo-d+AJs-' \
    --ctrl 'CHRS: UTF-7 2' --ctrl 'MSGID: 1:2/3 4' --text 'one+AAk-two' --attr 5 >/dev/null
  "$msgarea" post "$area" "$type" --to "$(printf 'x\302\233y\177')" --subj "$(printf 'C\302\2351')" \
    --ctrl 'CHRS: UTF-8 4' --text "$(printf 'line\r\nnext\302\205')" >/dev/null
  "$msgarea" post "$area" "$type" --subj "$(printf 'p\205q\233r')" --ctrl 'CHRS: LATIN-1 2' \
    --date '05 Dec 26  10:00:00' >/dev/null
  "$msgarea" post "$area" "$type" --subj "$(printf '\342\224\200\205')" --ctrl 'CHRS: CP866 2' \
    --ctrl '' --text "$(printf 'cp\200\237')" >/dev/null
  "$msgarea" post "$area" "$type" --subj "$(printf 'cp437 \202')" >/dev/null
}

fill "$work/base" quimb
{ printf '\001'; record sqd "$work/base.sqd"; record sqi "$work/base.sqi"; } >"$out/quimb"
{ printf '\005'; record sqd "$work/base.sqd"; record sqi "$work/base.sqi"; } >"$out/quimb-utf8"

fill "$work/area" '*.msg'
for flags in 000 006; do
  {
    printf "\\$flags"
    for f in "$work"/area/*.msg; do record "$(basename "$f")" "$f"; done
  } >"$out/sdm-$flags"
done

# An echo area with a mark message in 1.
"$msgarea" create "$work/echo" 129
"$msgarea" post "$work/echo" 129 --subj 'an echo' >/dev/null
"$msgarea" hwm "$work/echo" 129 2
{
  printf '\002'
  for f in "$work"/echo/*.msg; do record "$(basename "$f")" "$f"; done
} >"$out/sdm-echo"
ls "$out"
