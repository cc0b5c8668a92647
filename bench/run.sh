#!/bin/bash
# Runs the benchmarks against a Release build and writes bench/RESULTS.md
# and bench/RESULTS.png.
#
#   bash bench/run.sh [BUILD_DIR]        (default build/bench)
#
# Environment: BENCH_WORK (scratch directory for the areas, default
# /tmp/purlex-bench), BENCH_KEEP=1 (reuse areas made by an earlier run),
# BENCH_REPS (repetitions of the scans at the largest size, default 5;
# smaller areas get more), BENCH_BUDGET (seconds of timed runs after which
# a measurement makes no further repetition, default 20).
set -u
BUILD=$(cd "${1:-build/bench}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=${BENCH_WORK:-/tmp/purlex-bench}
REPS=${BENCH_REPS:-5}
BUDGET=${BENCH_BUDGET:-20}
MANY=50

PURLEX=$BUILD/app/purlex
MSGAREA=$BUILD/tools/msgarea
GEN=$BUILD/bench/bench_gen
REFQ=$BUILD/bench/ref_quimb
REFS=$BUILD/bench/ref_sdm
REFJ=$BUILD/bench/ref_jam
TIMER=$BUILD/bench/bench_time
GNUTIME=/usr/bin/time

Q_SIZES="1000 10000 100000"
S_SIZES="1000 10000 30000"
J_SIZES="1000 10000 100000"
MAINT_S=10000  # the *.MSG area of the maintenance jobs (one of S_SIZES)

for b in "$PURLEX" "$GEN" "$REFQ" "$REFS" "$REFJ" "$TIMER"; do
  [ -x "$b" ] || { echo "bench: $b is missing; build with -DPURLEX_BENCH=ON" >&2; exit 1; }
done
[ -x "$MSGAREA" ] || MSGAREA=""

START=$(date +%s)
note() { printf '[%4ds] %s\n' $(($(date +%s) - START)) "$*" >&2; }
# Arithmetic on figures.
calc() { awk "BEGIN { printf \"%s\", $1 }" 2>/dev/null; }
# Repetitions for an area of n messages: more for the quick ones.
reps_for() {
  if [ "$1" -le 1000 ]; then echo $((REPS * 3));
  elif [ "$1" -le 10000 ]; then echo $((REPS * 2 - 1));
  else echo "$REPS"; fi
}

# ---- Areas -------------------------------------------------------------
# Each size gets a "clean" area (no private+received message) and a
# "match" area (10% private+received).  Quimb bases are <dir>/base.
qarea() { echo "$WORK/quimb/$1/$2/base"; }
sarea() { echo "$WORK/sdm/$1/$2"; }
jarea() { echo "$WORK/jam/$1/$2/base"; }

make_areas() {
  local n
  for n in $Q_SIZES; do
    mkdir -p "$WORK/quimb/$n/clean" "$WORK/quimb/$n/match"
    "$GEN" quimb "$(qarea "$n" clean)" "$n" 0 --seed "$n" &
    "$GEN" quimb "$(qarea "$n" match)" "$n" 10 --seed "$n" &
    wait
  done
  for n in $S_SIZES; do
    mkdir -p "$WORK/sdm/$n"
    "$GEN" sdm "$(sarea "$n" clean)" "$n" 0 --seed "$n" &
    "$GEN" sdm "$(sarea "$n" match)" "$n" 10 --seed "$n" &
    wait
  done
  for n in $J_SIZES; do
    mkdir -p "$WORK/jam/$n/clean" "$WORK/jam/$n/match"
    "$GEN" jam "$(jarea "$n" clean)" "$n" 0 --seed "$n" &
    "$GEN" jam "$(jarea "$n" match)" "$n" 10 --seed "$n" &
    wait
  done
  make_maint_areas
}

# The maintenance jobs' areas: 100000 messages of which a third (every
# third, private+received) were killed by purlex and left where they
# were (Quimb: free frames; JAM: deleted headers), and the largest *.MSG
# kill area with its 10% killed (gaps in the numbering).
MAINT_N=100000
MAINT_KEPT=$((MAINT_N - MAINT_N / 3))
make_maint_areas() {
  mkdir -p "$WORK/maint/quimb" "$WORK/maint/jam"
  "$GEN" quimb "$WORK/maint/quimb/base" "$MAINT_N" 33 --seed 7 &
  "$GEN" jam "$WORK/maint/jam/base" "$MAINT_N" 33 --seed 7 &
  wait
  cp -a "$(sarea "$MAINT_S" match)" "$WORK/maint/sdm" &&
    "$PURLEX" -q "$WORK/maint/quimb/base" quimb >/dev/null &&
    "$PURLEX" -q "$WORK/maint/jam/base" jam >/dev/null &&
    "$PURLEX" -q "$WORK/maint/sdm" '*.msg' >/dev/null
}

# Areas kept from a run whose script made other areas (fewer sizes, no
# maintenance areas) are not reused: the stamp names how they were made.
LAYOUT=$({ declare -f make_areas make_maint_areas qarea sarea jarea
  echo "$Q_SIZES/$S_SIZES/$J_SIZES/$MAINT_S/$MAINT_N"; } | cksum)
if [ "${BENCH_KEEP:-0}" = 1 ] && [ -f "$WORK/.complete" ] &&
  [ "$(cat "$WORK/.layout" 2>/dev/null)" = "$LAYOUT" ]; then
  note "reusing the areas in $WORK"
else
  [ "${BENCH_KEEP:-0}" = 1 ] && [ -d "$WORK" ] && note "the areas in $WORK were made otherwise"
  rm -rf "$WORK"
  mkdir -p "$WORK"
  note "making areas in $WORK"
  made=$(date +%s)
  make_areas || { echo "bench: making the areas failed" >&2; exit 1; }
  echo "$LAYOUT" >"$WORK/.layout"
  echo $(($(date +%s) - made)) >"$WORK/.complete"
fi

# The yardsticks check what the library wrote: every message reachable,
# 0% or 10% of them private+received.
check_area() {  # kind area expected-count expected-matches
  local ref=$REFQ got
  [ "$1" = sdm ] && ref=$REFS
  [ "$1" = jam ] && ref=$REFJ
  got=$("$ref" "$2")
  if [ "$got" != "$3 messages, $4 private+received" ]; then
    echo "bench: $2 holds \"$got\", expected $3 messages, $4 private+received" >&2
    return 1
  fi
}
for n in $Q_SIZES; do
  check_area quimb "$(qarea "$n" clean)" "$n" 0 || exit 1
  check_area quimb "$(qarea "$n" match)" "$n" $((n / 10)) || exit 1
done
for n in $S_SIZES; do
  check_area sdm "$(sarea "$n" clean)" "$n" 0 || exit 1
  check_area sdm "$(sarea "$n" match)" "$n" $((n / 10)) || exit 1
done
for n in $J_SIZES; do
  check_area jam "$(jarea "$n" clean)" "$n" 0 || exit 1
  check_area jam "$(jarea "$n" match)" "$n" $((n / 10)) || exit 1
done
check_area quimb "$WORK/maint/quimb/base" "$MAINT_KEPT" 0 || exit 1
check_area jam "$WORK/maint/jam/base" "$MAINT_KEPT" 0 || exit 1
check_area sdm "$WORK/maint/sdm" $((MAINT_S - MAINT_S / 10)) 0 || exit 1

RAW=$WORK/raw
mkdir -p "$RAW"
: >"$RAW/figures"
# record KEY VALUE: every figure the report uses, for the tables below.
record() { echo "$1 $2" >>"$RAW/figures"; }

# time_cmds KEY REPS PREP -- A... [::: B...]: records KEY.0, KEY.1 ... medians.
# Runs that begin with a fresh copy (PREP) need no warm-up run.
time_cmds() {
  local key=$1 reps=$2 prep=$3 out k=0 line warmup=1
  shift 4
  [ -n "$prep" ] && warmup=0
  if ! out=$("$TIMER" --reps "$reps" --warmup "$warmup" --budget "$BUDGET" --prep "$prep" -- "$@" 2>"$RAW/$key.err"); then
    note "$key failed: $(tail -1 "$RAW/$key.err")"
    return 1
  fi
  while read -r line; do
    record "$key.$k" "${line%% *}"
    record "$key.$k.runs" "$(awk '{ print $5 }' <<<"$line")"
    k=$((k + 1))
  done <<<"$out"
}

record make_areas "$(cat "$WORK/.complete")"

# ---- Fixed cost of one run: an empty area --------------------------------
note "empty areas"
mkdir -p "$WORK/empty/q"
"$GEN" quimb "$WORK/empty/q/base" 0 0 && "$GEN" sdm "$WORK/empty/s" 0 0 &&
  time_cmds empty 21 "" -- "$PURLEX" "$WORK/empty/q/base" quimb ::: "$REFQ" "$WORK/empty/q/base" \
    ::: "$PURLEX" "$WORK/empty/s" '*.msg' ::: "$REFS" "$WORK/empty/s"

# ---- Scans with no match: purlex against the yardstick -------------------
for n in $Q_SIZES; do
  note "quimb scan, $n messages"
  a=$(qarea "$n" clean)
  time_cmds "qscan.$n" "$(reps_for "$n")" "" -- "$PURLEX" "$a" quimb ::: "$REFQ" "$a"
done
for n in $J_SIZES; do
  note "jam scan, $n messages"
  a=$(jarea "$n" clean)
  time_cmds "jscan.$n" "$(reps_for "$n")" "" -- "$PURLEX" "$a" jam ::: "$REFJ" "$a"
done
# The same without the lock (purlex -n changes nothing, so it never locks).
for n in 10000 100000; do
  note "quimb unlocked scan (purlex -n), $n messages"
  a=$(qarea "$n" clean)
  time_cmds "qdry.$n" "$(reps_for "$n")" "" -- "$PURLEX" -n "$a" quimb ::: "$REFQ" "$a"
done
# The same Quimb areas at rest: a copy whose pages were dropped from the
# cache and read back from disk, as a base's are once the system has read
# it from there.  The areas above were written moments ago, a message at a
# time, which leaves their cached pages scattered and slower to copy.
REST=$WORK/rest
for n in 10000 100000; do
  note "quimb scan at rest, $n messages"
  rm -rf "$REST" && mkdir -p "$REST" && cp -a "$(dirname "$(qarea "$n" clean)")" "$REST/a" && sync &&
    for f in "$REST"/a/*; do dd if="$f" iflag=nocache count=0 status=none && cat "$f" >/dev/null; done &&
    time_cmds "qrest.$n" "$(reps_for "$n")" "" -- "$PURLEX" "$REST/a/base" quimb ::: "$REFQ" "$REST/a/base"
done
rm -rf "$REST"
for n in $S_SIZES; do
  note "*.msg scan, $n messages"
  a=$(sarea "$n" clean)
  time_cmds "sscan.$n" "$(reps_for "$n")" "" -- "$PURLEX" "$a" '*.msg' ::: "$REFS" "$a"
done

# ---- Kills of the 10%, each on a fresh copy (the copy is not timed) ------
KILL=$WORK/kill
kill_prep() { echo "rm -rf '$KILL' && mkdir -p '$KILL' && cp -a '$1' '$KILL/a' && sync"; }
kill_reps() { local r; r=$(( $(reps_for "$1") / 2 )); [ "$r" -lt 3 ] && r=3; echo "$r"; }
for n in $Q_SIZES; do
  note "quimb kill, $n messages"
  time_cmds "qkill.$n" "$(kill_reps "$n")" "$(kill_prep "$WORK/quimb/$n/match")" \
    -- "$PURLEX" "$KILL/a/base" quimb &&
    { check_area quimb "$KILL/a/base" $((n - n / 10)) 0 || record "qkill.$n.0" wrong; }
done
for n in $J_SIZES; do
  note "jam kill, $n messages"
  time_cmds "jkill.$n" "$(kill_reps "$n")" "$(kill_prep "$WORK/jam/$n/match")" \
    -- "$PURLEX" "$KILL/a/base" jam &&
    { check_area jam "$KILL/a/base" $((n - n / 10)) 0 || record "jkill.$n.0" wrong; }
done
for n in $S_SIZES; do
  note "*.msg kill, $n messages"
  time_cmds "skill.$n" "$(kill_reps "$n")" "$(kill_prep "$(sarea "$n" match)")" \
    -- "$PURLEX" "$KILL/a" '*.msg' &&
    { check_area sdm "$KILL/a" $((n - n / 10)) 0 || record "skill.$n.0" wrong; }
done

# ---- Maintenance jobs, each on a fresh copy (not timed) ----------------------
# Pack and repair against cp of the same files into a directory of the
# same filesystem; purge against purlex making the same kills.
MW=$WORK/mwork
maint_prep() {  # area-dir [file to delete from the copy]
  echo "rm -rf '$MW' && mkdir -p '$MW/copy' && cp -a '$1' '$MW/a' ${2:+&& rm -f '$MW/a/$2'} && sync"
}
# cp of every file the prepared copy holds
CP_FILES=(/bin/sh -c 'cp "$0"/* "$1"/' "$MW/a" "$MW/copy")
maint_rss() {  # key command...: peak memory of one run on a fresh copy
  local key=$1
  shift
  record "rss.$key" "$("$GNUTIME" -f %M -o "$RAW/rss" "$@" >/dev/null 2>&1 && cat "$RAW/rss")"
}
if [ -n "$MSGAREA" ]; then
  for kind in quimb jam; do
    k=${kind:0:1} index=base.sqi
    [ "$kind" = jam ] && index=base.jdx
    for job in pack repair; do
      gone=""
      [ "$job" = repair ] && gone=$index
      note "$kind $job, $MAINT_N messages, a third killed${gone:+, $gone deleted}"
      time_cmds "$k$job" "$REPS" "$(maint_prep "$WORK/maint/$kind" "$gone")" \
        -- "$MSGAREA" "$job" "$MW/a/base" "$kind" ::: "${CP_FILES[@]}"
      # Once more for its peak memory, and to check what it made.
      eval "$(maint_prep "$WORK/maint/$kind" "$gone")"
      maint_rss "$k$job" "$MSGAREA" "$job" "$MW/a/base" "$kind"
      check_area "$kind" "$MW/a/base" "$MAINT_KEPT" 0 || record "$k$job.0" wrong
    done
  done
  rm -rf "$MW"
  # kind key copied-area area-in-the-copy messages
  for entry in "quimb q $WORK/quimb/100000/match base 100000" \
    "jam j $WORK/jam/100000/match base 100000" "sdm s $(sarea "$MAINT_S" match) . $MAINT_S"; do
    set -- $entry
    type=$1 a=$KILL/a/$4
    [ "$1" = sdm ] && type='*.msg' a=$KILL/a
    note "purge of $(($5 / 10)) in $5 against purlex, $1"
    time_cmds "${2}purge" "$(reps_for "$5")" "$(kill_prep "$3")" \
      -- "$MSGAREA" purge "$a" "$type" --received-private ::: "$PURLEX" "$a" "$type" &&
      { check_area "$1" "$a" $(($5 - $5 / 10)) 0 || record "${2}purge.0" wrong; }
  done
  note "*.msg renumber, $MAINT_S messages with $((MAINT_S / 10)) gaps"
  time_cmds srenumber 3 "$(kill_prep "$WORK/maint/sdm")" -- "$MSGAREA" renumber "$KILL/a" '*.msg' &&
    { check_area sdm "$KILL/a" $((MAINT_S - MAINT_S / 10)) 0 || record srenumber.0 wrong; }
fi

# ---- Posting ---------------------------------------------------------------
POST=$WORK/post
BATCH=10000 SINGLE=200 TOOLPOSTS=50
note "posting"
time_cmds qbatch 3 "rm -rf '$POST' && mkdir -p '$POST'" \
  -- "$GEN" quimb "$POST/base" "$BATCH" 10
time_cmds sbatch 3 "rm -rf '$POST' && mkdir -p '$POST'" \
  -- "$GEN" sdm "$POST/d" "$BATCH" 10
# Single unlocked posts, each opening and closing the area, into a copy
# of the 10000-message area, as a mail tosser appends to a large area.
time_cmds qsingle 3 "$(kill_prep "$WORK/quimb/10000/clean")" \
  -- "$GEN" quimb "$KILL/a/base" "$SINGLE" 10 --single
time_cmds ssingle 3 "$(kill_prep "$(sarea 10000 clean)")" \
  -- "$GEN" sdm "$KILL/a" "$SINGLE" 10 --single
if [ -n "$MSGAREA" ]; then
  posts="for i in \$(seq $TOOLPOSTS); do '$MSGAREA' post \"\$0\" \"\$1\" --from 'Bench Gen' --to 'All' --subj 'bench' --ctrl 'PID: bench' --text 'one line of text' >/dev/null || exit 1; done"
  time_cmds qtool 3 "$(kill_prep "$WORK/quimb/10000/clean")" \
    -- /bin/sh -c "$posts" "$KILL/a/base" quimb
  time_cmds stool 3 "$(kill_prep "$(sarea 10000 clean)")" \
    -- /bin/sh -c "$posts" "$KILL/a" '*.msg'
fi

# ---- msgarea list ----------------------------------------------------------
if [ -n "$MSGAREA" ]; then
  for n in $Q_SIZES; do
    note "msgarea list, quimb $n"
    time_cmds "qlist.$n" 3 "" -- "$MSGAREA" list "$(qarea "$n" clean)" quimb
  done
  for n in $J_SIZES; do
    note "msgarea list, jam $n"
    time_cmds "jlist.$n" 3 "" -- "$MSGAREA" list "$(jarea "$n" clean)" jam
  done
  for n in $S_SIZES; do
    note "msgarea list, *.msg $n"
    time_cmds "slist.$n" 3 "" -- "$MSGAREA" list "$(sarea "$n" clean)" '*.msg'
  done
fi

# ---- System calls, from strace -c -------------------------------------------
# calls_of FILE: the total; per_call A B N: per-call-kind (B - A) / N.
calls_of() { awk '$NF == "total" { print $4 }' "$1"; }
strace_run() {  # out-file command...
  local out=$1
  shift
  strace -c -f -o "$out" "$@" >/dev/null 2>&1
}
by_call() {  # base-file file divisor: "name per-message" of the biggest kinds
  awk -v d="$3" '
    FNR == 1 { f++ }
    /^-/ || /^%/ || $NF == "total" { next }
    { v[f, $NF] = $4; names[$NF] = 1 }
    END {
      for (n in names) { x = (v[2, n] - v[1, n]) / d; if (x >= 0.05) printf "%s %.2f\n", n, x }
    }' "$1" "$2" | sort -k2 -rn | head -5 | awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2 }'
}
note "system calls"
ST=$WORK/strace
mkdir -p "$ST"
for kind in quimb sdm jam; do
  small=1000 big=10000
  case $kind in
    quimb) type=quimb ref=$REFQ ;;
    sdm) type='*.msg' ref=$REFS ;;
    jam) type=jam ref=$REFJ ;;
  esac
  for n in $small $big; do
    case $kind in
      quimb) clean=$(qarea "$n" clean) match=$WORK/quimb/$n/match killed=$KILL/a/base ;;
      sdm) clean=$(sarea "$n" clean) match=$(sarea "$n" match) killed=$KILL/a ;;
      jam) clean=$(jarea "$n" clean) match=$WORK/jam/$n/match killed=$KILL/a/base ;;
    esac
    strace_run "$ST/$kind.scan.$n" "$PURLEX" "$clean" "$type"
    strace_run "$ST/$kind.ref.$n" "$ref" "$clean"
    eval "$(kill_prep "$match")"
    strace_run "$ST/$kind.kill.$n" "$PURLEX" "$killed" "$type"
  done
  d=$((big - small))
  for what in scan ref; do
    record "${kind}.sys.$what" "$(calc "($(calls_of "$ST/$kind.$what.$big") - $(calls_of "$ST/$kind.$what.$small")) / $d")"
  done
  # The kill run scans as many messages as the clean scan and kills 10%.
  record "${kind}.sys.kill" "$(calc "($(calls_of "$ST/$kind.kill.$big") - $(calls_of "$ST/$kind.scan.$big")) / ($big / 10)")"
  by_call "$ST/$kind.scan.$small" "$ST/$kind.scan.$big" "$d" >"$ST/$kind.scan.kinds"
  by_call "$ST/$kind.scan.$big" "$ST/$kind.kill.$big" "$((big / 10))" >"$ST/$kind.kill.kinds"
done

# ---- Peak memory, from GNU time ----------------------------------------------
note "peak memory"
rss() { "$GNUTIME" -f %M -o "$RAW/rss" "$@" >/dev/null 2>&1 && cat "$RAW/rss"; }
record rss.qscan "$(rss "$PURLEX" "$(qarea 100000 clean)" quimb)"
record rss.qref "$(rss "$REFQ" "$(qarea 100000 clean)")"
eval "$(kill_prep "$WORK/quimb/100000/match")"
record rss.qkill "$(rss "$PURLEX" "$KILL/a/base" quimb)"
record rss.sscan "$(rss "$PURLEX" "$(sarea 30000 clean)" '*.msg')"
record rss.jscan "$(rss "$PURLEX" "$(jarea 100000 clean)" jam)"
record rss.jref "$(rss "$REFJ" "$(jarea 100000 clean)")"
eval "$(kill_prep "$WORK/jam/100000/match")"
record rss.jkill "$(rss "$PURLEX" "$KILL/a/base" jam)"
rm -rf "$KILL" "$POST"

# ---- Operations: every area in one run; copy between areas ----------------------
# 50 Quimb bases of 1000 messages: one `purlex --all --cron` against 50
# single runs of the same areas.  Then copies of the 10000- and
# 100000-message bases: peak memory and time per message.
note "purlex --all --cron over $MANY areas"
OPS=$WORK/ops
rm -rf "$OPS"
mkdir -p "$OPS"
: >"$OPS/purlex.conf"
for i in $(seq "$MANY"); do
  "$GEN" quimb "$OPS/a$i" 1000 0 --seed "$i" || exit 1
  echo "area a$i a$i quimb" >>"$OPS/purlex.conf"
done
singles="for i in \$(seq $MANY); do '$PURLEX' -q --config /dev/null '$OPS/a'\$i quimb >/dev/null || exit 1; done"
time_cmds many 5 "" -- "$PURLEX" --config "$OPS/purlex.conf" --all --cron ::: /bin/sh -c "$singles"
if [ -n "$MSGAREA" ]; then
  for n in 10000 100000; do
    note "msgarea copy, quimb $n"
    rm -rf "$OPS/copy"
    mkdir -p "$OPS/copy"
    "$GNUTIME" -f "%M %e" -o "$RAW/copy.$n" "$MSGAREA" copy "$(qarea "$n" clean)" quimb \
      "$OPS/copy/base" quimb >/dev/null 2>&1 || note "copy of $n failed"
    read -r kb secs <"$RAW/copy.$n"
    record "rss.copy.$n" "$kb"
    record "copy.$n" "$secs"
  done
fi
rm -rf "$OPS"

record elapsed $(($(date +%s) - START))

# ---- Report -------------------------------------------------------------------
WORK=$WORK bash "$HERE/report.sh" "$HERE"
note "done"
