#!/bin/sh
# Runs every fuzz target of a build: first over its seed corpus (each input
# once: a regression run), then fuzzing, bounded one of two ways:
#
#   sh fuzz/run.sh BUILD_DIR runs N [PARALLEL]     N executions from a fixed
#       seed (FUZZ_SEED, default 1) and the seed corpus alone, so that a
#       commit passes or fails the same way every time (make test)
#   sh fuzz/run.sh BUILD_DIR seconds S [PARALLEL]  S seconds each, going on
#       from what earlier timed runs found (make fuzz)
#
# New inputs go to the build directory; the seed corpora in the repository
# stay as they are.
set -e
build=$1
kind=$2
limit=$3
parallel=${4:-1}
seed=${FUZZ_SEED:-1}
bin=$build/fuzz
out=$build/fuzz-runs
mkdir -p "$out"

# A fixed run also keeps to what it loaded at the start, and to one
# address layout: the comparisons libFuzzer learns from include pointers.
# (The targets' clock stands still: fixed_clock.cpp.)
fixed=""
case $kind in
  runs)
    bound="-runs=$limit -seed=$seed -reload=0"
    setarch -R true 2>/dev/null && fixed="setarch -R"
    ;;
  seconds) bound="-max_total_time=$limit" ;;
  *) echo "usage: sh fuzz/run.sh BUILD_DIR runs N|seconds S [PARALLEL]" >&2; exit 2 ;;
esac

run_one() {
  t=$1
  corpus=fuzz/corpus/$t
  found=$out/$t.corpus
  # A fixed run starts from the seeds alone (what an earlier run found
  # would change the path it takes), in a scratch directory of a name that
  # is the same each time, yet this checkout's own.
  if [ "$kind" = runs ]; then
    rm -rf "$found"
    tmp=/dev/shm
    [ -w "$tmp" ] || tmp=${TMPDIR:-/tmp}
    checkout=$(pwd | cksum | cut -d' ' -f1)
    PURLEX_FUZZ_SCRATCH=$tmp/purlex-fuzz-$checkout-$t
    export PURLEX_FUZZ_SCRATCH
  fi
  mkdir -p "$corpus" "$found"
  log=$out/$t.log
  if ! "$bin/$t" -runs=0 "$corpus" >"$log" 2>&1; then
    echo "$t: regression run over $corpus failed"; tail -40 "$log"; return 1
  fi
  # shellcheck disable=SC2086 # $fixed and $bound are words to split
  if ! $fixed "$bin/$t" $bound -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/$t-" \
      "$found" "$corpus" >>"$log" 2>&1; then
    echo "$t: fuzzing found a fault (input saved as $out/$t-*)"
    grep -E 'ERROR|violated|SUMMARY|#0 |#1 |#2 |#3 ' "$log" | head -30
    return 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  echo "$t: $(ls "$corpus" | wc -l) seeds pass; $runs executions ($kind $limit) in ${secs:-?}s, no fault"
}

if [ -n "$RUN_ONE" ]; then
  run_one "$RUN_ONE"
  exit $?
fi
# Each target in a process of its own, PARALLEL at a time.
tr ' ' '\n' <"$bin/targets.txt" | grep . |
  RUN_ONE= xargs -P "$parallel" -I{} env RUN_ONE={} sh "$0" "$build" "$kind" "$limit"
