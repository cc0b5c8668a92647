#!/bin/sh
# Runs every fuzz target of a build: first over its seed corpus (each input
# once: a regression run), then for SECONDS of fuzzing.  New inputs go to
# the build directory; the seed corpora in the repository stay as they are.
#
#   sh fuzz/run.sh BUILD_DIR SECONDS [PARALLEL]
set -e
build=$1
seconds=$2
parallel=${3:-1}
bin=$build/fuzz
out=$build/fuzz-runs
mkdir -p "$out"

run_one() {
  t=$1
  corpus=fuzz/corpus/$t
  mkdir -p "$corpus" "$out/$t.corpus"
  log=$out/$t.log
  if ! "$bin/$t" -runs=0 "$corpus" >"$log" 2>&1; then
    echo "$t: regression run over $corpus failed"; tail -40 "$log"; return 1
  fi
  if ! "$bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/$t-" \
      "$out/$t.corpus" "$corpus" >>"$log" 2>&1; then
    echo "$t: fuzzing found a fault (input saved as $out/$t-*)"
    grep -E 'ERROR|violated|SUMMARY|#0 |#1 |#2 |#3 ' "$log" | head -30
    return 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "$t: $(ls "$corpus" | wc -l) seeds pass; $runs executions in ${seconds}s, no fault"
}

if [ -n "$RUN_ONE" ]; then
  run_one "$RUN_ONE"
  exit $?
fi
# Each target in a process of its own, PARALLEL at a time.
tr ' ' '\n' <"$bin/targets.txt" | grep . |
  RUN_ONE= xargs -P "$parallel" -I{} env RUN_ONE={} sh "$0" "$build" "$seconds"
