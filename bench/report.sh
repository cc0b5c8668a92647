#!/bin/bash
# Writes RESULTS.md and RESULTS.png into OUT_DIR from the figures that
# run.sh recorded, and prints the tables.
#
#   WORK=/tmp/purlex-bench bash bench/report.sh OUT_DIR
set -u
OUT=${1:?usage: report.sh OUT_DIR}
WORK=${WORK:-/tmp/purlex-bench}
RAW=$WORK/raw
ST=$WORK/strace
Q_SIZES="1000 10000 100000"
S_SIZES="1000 10000 30000"
J_SIZES="1000 10000 100000"
BATCH=10000 SINGLE=200 TOOLPOSTS=50

fig() { awk -v k="$1" '$1 == k { v = $2 } END { print (v == "" ? "n/a" : v) }' "$RAW/figures"; }
# num EXPR FORMAT: evaluates, or n/a when a figure is missing.
num() {
  case "$1" in *n/a*|*wrong*) echo "n/a"; return ;; esac
  awk "BEGIN { printf \"$2\", $1 }"
}
# verdict VALUE OP LIMIT
verdict() {
  [ "$1" = n/a ] && { echo "not measured"; return; }
  awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN {
    ok = (op == "<=") ? (v <= l) : (v >= l); print (ok ? "met" : "**missed**") }'
}
ms() { num "$1 * 1000" "%.1f"; }
us_per() { num "$1 * 1000000 / $2" "%.2f"; }
# each_area FUNC: FUNC <format name> <key letter q|s> <messages> for every area.
each_area() {
  local n
  for n in $Q_SIZES; do "$1" Quimb q "$n"; done
  for n in $S_SIZES; do "$1" '*.MSG' s "$n"; done
  for n in $J_SIZES; do "$1" JAM j "$n"; done
}
kinds() { [ -s "$1" ] && cat "$1" || echo "-"; }
# spread KEY_A KEY_B: the lowest and the highest ratio A/B taken repetition
# by repetition (the two ran next to each other in each), as "min–max".
spread() {
  local a b
  a=$(fig "$1.runs") b=$(fig "$2.runs")
  case "$a$b" in *n/a*) echo "n/a"; return ;; esac
  awk -v a="$a" -v b="$b" 'BEGIN {
    n = split(a, x, ","); m = split(b, y, ","); if (m < n) n = m
    c = 0
    for (i = 1; i <= n; i++) {
      if (y[i] <= 0) continue
      r = x[i] / y[i]
      if (c == 0 || r < lo) lo = r
      if (c == 0 || r > hi) hi = r
      c++
    }
    if (c == 0) print "n/a"; else printf "%.2f–%.2f", lo, hi }'
}
# us_range KEY N: the fastest and the slowest repetition, in µs per message.
us_range() {
  local t
  t=$(fig "$1.runs")
  [ "$t" = n/a ] && { echo "n/a n/a"; return; }
  awk -v t="$t" -v n="$2" 'BEGIN {
    c = split(t, x, ","); lo = hi = x[1]
    for (i = 2; i <= c; i++) { if (x[i] < lo) lo = x[i]; if (x[i] > hi) hi = x[i] }
    printf "%.2f %.2f", lo * 1000000 / n, hi * 1000000 / n }'
}
# ratio_goal WHAT RATIO SPREAD LIMIT: a goal on a median ratio, with its spread.
ratio_goal() {
  goal "$1" "$2 ($3)" "≤ $4" "$(verdict "$2" "<=" "$4")"
}

# ratio_row KEY MESSAGES WHAT LIMIT: a row of purlex against the reference
# (KEY.MESSAGES.0 and .1), and its goal.
ratio_row() {
  local p r ratio sp
  p=$(fig "$1.$2.0") r=$(fig "$1.$2.1")
  ratio=$(num "$p / $r" "%.2f")
  sp=$(spread "$1.$2.0" "$1.$2.1")
  ratio_goal "$3, $2 messages" "$ratio" "$sp" "$4"
  echo "| $2 | $(ms "$p") | $(ms "$r") | $ratio | $sp | $(verdict "$ratio" "<=" "$4") |"
}

GOALS=$WORK/raw/goals
: >"$GOALS"
goal() { echo "| $1 | $2 | $3 | $4 |" >>"$GOALS"; }

{
echo "# Benchmark results"
echo
rev=$(git -C "$OUT" rev-parse --short HEAD 2>/dev/null || echo unknown)
echo "Made by \`make bench\` at revision $rev on $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores,"
echo "$(uname -sr). Whole processes, warm page cache, medians of alternating"
echo "repetitions (purlex, then the reference reader, then the other way round;"
echo "slow cases stop repeating after ${BENCH_BUDGET:-20} s of timed runs)."
echo "Areas: 1 to 4 KB of text, names, 3 to 4 kludge lines; the scan areas have no"
echo "private+received message, the kill areas 10% (attr 0x0005). Making the areas"
echo "through the library took $(fig make_areas) s; the whole run $(fig elapsed) s."
echo
echo "## Scan with no match: purlex against the reference reader"
echo
echo "Ratios are of the medians; the spread is the lowest and highest ratio of"
echo "the single repetitions."
echo
echo "| Format | Messages | purlex ms | reference ms | ratio | spread | purlex µs/msg | reference µs/msg | goal ratio ≤ 1.25 |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---|"
: >"$RAW/plot.q"
: >"$RAW/plot.s"
: >"$RAW/plot.j"
scan_row() {
  local p r ratio v sp
  p=$(fig "${2}scan.$3.0") r=$(fig "${2}scan.$3.1")
  ratio=$(num "$p / $r" "%.2f")
  sp=$(spread "${2}scan.$3.0" "${2}scan.$3.1")
  v=$(verdict "$ratio" "<=" 1.25)
  goal "$1 scan ≤ 1.25x reference, $3 messages" "$ratio" "≤ 1.25" "$v"
  case "$2.$3" in
    q.10000 | q.100000) ratio_goal "Quimb locked scan against the reference, $3 messages" "$ratio" "$sp" 0.8 ;;
    s.10000 | s.30000) ratio_goal "*.MSG scan against the reference, $3 messages" "$ratio" "$sp" 1.1 ;;
  esac
  echo "| $1 | $3 | $(ms "$p") | $(ms "$r") | $ratio | $sp | $(us_per "$p" "$3") | $(us_per "$r" "$3") | $v |"
  [ "$p" != n/a ] &&
    echo "$3 $(us_per "$p" "$3") $(us_per "$r" "$3") $(us_range "${2}scan.$3.0" "$3")" >>"$RAW/plot.$2"
}
each_area scan_row
echo
echo "## One run on an empty area (start-up and close, no message)"
echo
echo "| Format | purlex ms | reference ms | ratio | spread | goal ≤ 1.3 |"
echo "|---|---:|---:|---:|---:|---|"
empty_row() {  # format purlex-key reference-key
  local p r ratio sp
  p=$(fig "$2") r=$(fig "$3")
  ratio=$(num "$p / $r" "%.2f")
  sp=$(spread "$2" "$3")
  ratio_goal "start-up on an empty $1 area against the reference's" "$ratio" "$sp" 1.3
  echo "| $1 | $(ms "$p") | $(ms "$r") | $ratio | $sp | $(verdict "$ratio" "<=" 1.3) |"
}
empty_row Quimb empty.0 empty.1
empty_row '*.MSG' empty.2 empty.3
echo
echo "## Quimb scan without the lock (purlex -n) against the reference reader"
echo
echo "| Messages | purlex -n ms | reference ms | ratio | spread | goal ≤ 1.1 |"
echo "|---:|---:|---:|---:|---:|---|"
: >"$RAW/plot.qn"
for n in 10000 100000; do
  ratio_row qdry "$n" "Quimb unlocked scan (purlex -n) against the reference" 1.1
  p=$(fig "qdry.$n.0")
  [ "$p" != n/a ] && echo "$n $(us_per "$p" "$n")" >>"$RAW/plot.qn"
done
echo
echo "## Quimb scan of an area at rest against the reference reader"
echo
echo "A copy of the clean area whose pages were dropped from the cache and read"
echo "back from disk before the runs, as a base's are once the system has read it"
echo "from there. The scans above run on areas written moments before, a message"
echo "at a time, whose cached pages lie scattered: copying them out costs the"
echo "block reads of the locked scan more than the reference's small reads."
echo
echo "| Messages | purlex ms | reference ms | ratio | spread | goal ≤ 0.8 |"
echo "|---:|---:|---:|---:|---:|---|"
: >"$RAW/plot.qr"
for n in 10000 100000; do
  ratio_row qrest "$n" "Quimb locked scan of an area at rest against the reference" 0.8
  p=$(fig "qrest.$n.0") r=$(fig "qrest.$n.1")
  [ "$p" != n/a ] && echo "$n $(us_per "$p" "$n") $(us_per "$r" "$n")" >>"$RAW/plot.qr"
done
echo
echo "## Linear growth (purlex scan, time per message)"
echo
echo "| Format | sizes | µs/msg small | µs/msg large | large/small | goal ≤ 1.5 | the same beyond the 1000-message run's time |"
echo "|---|---|---:|---:|---:|---|---:|"
for entry in "Quimb q 10000 100000" "*.MSG s 10000 30000" "JAM j 10000 100000"; do
  set -- $entry
  t0=$(fig "${2}scan.1000.0") ta=$(fig "${2}scan.$3.0") tb=$(fig "${2}scan.$4.0")
  a=$(us_per "$ta" "$3") b=$(us_per "$tb" "$4")
  g=$(num "$b / $a" "%.2f")
  m=$(num "(($tb - $t0) / ($4 - 1000)) / (($ta - $t0) / ($3 - 1000))" "%.2f")
  v=$(verdict "$g" "<=" 1.5)
  goal "$1 µs/msg at $4 within 1.5x of $3" "$g" "≤ 1.5" "$v"
  echo "| $1 | $3 → $4 | $a | $b | $g | $v | $m |"
done
echo
echo "## Kill the 10% (fresh copy of the area each repetition, copy not timed)"
echo
echo "| Format | Messages | killed | purlex ms | µs per message scanned | µs per kill beyond the scan |"
echo "|---|---:|---:|---:|---:|---:|"
kill_row() {
  local t sc
  t=$(fig "${2}kill.$3.0") sc=$(fig "${2}scan.$3.0")
  echo "| $1 | $3 | $(($3 / 10)) | $(ms "$t") | $(us_per "$t" "$3") | $(num "($t - $sc) * 1000000 / ($3 / 10)" "%.1f") |"
}
each_area kill_row
if [ "$(fig qpack.0)$(fig qpurge.0)" != n/an/a ]; then
  echo
  echo "## Maintenance jobs (msgarea, on a fresh copy of the prepared area each repetition, the copy not timed)"
  echo
  echo "Pack and repair run on a base of 100000 messages of which a third were killed"
  echo "and left in place (Quimb: free frames; JAM: deleted headers); repair with the"
  echo "index deleted. Each is timed against \`cp\` of the same files into a directory"
  echo "of the same filesystem, in turn with it. Purge kills the private+received 10%"
  echo "(\`--received-private\`), against purlex making the same kills. Ratios are of"
  echo "the medians; the spread is the lowest and highest ratio of the single"
  echo "repetitions. Peak memory from GNU time, one more run."
  echo
  echo "| Job | Format | area | job ms | against | ms | ratio | spread | goal | peak RSS KB | goal ≤ 16 MB |"
  echo "|---|---|---|---:|---|---:|---:|---:|---|---:|---|"
  maint_row() {  # key job format area against limit with-rss
    local a b ratio sp v rss vr="" what="$2, $3 ($4)"
    a=$(fig "$1.0") b=$(fig "$1.1")
    ratio=$(num "$a / $b" "%.2f")
    sp=$(spread "$1.0" "$1.1")
    v=$(verdict "$ratio" "<=" "$6")
    goal "$what against $5" "$ratio ($sp)" "≤ $6" "$v"
    rss=$(fig "rss.$1")
    if [ "${7:-}" = rss ]; then
      vr=$(verdict "$rss" "<=" 16384)
      goal "$what peak RSS" "$rss" "≤ 16384 KB" "$vr"
    fi
    echo "| $2 | $3 | $4 | $(ms "$a") | $5 | $(ms "$b") | $ratio | $sp | ≤ $6: $v | $rss | $vr |"
  }
  maint_row qpack pack Quimb "100000, a third free" cp 2.5 rss
  maint_row jpack pack JAM "100000, a third deleted" cp 2.5 rss
  maint_row qrepair repair Quimb "the same, .sqi deleted" cp 4
  maint_row jrepair repair JAM "the same, .jdx deleted" cp 4
  maint_row qpurge purge Quimb "10000 of 100000" purlex 1.0
  maint_row jpurge purge JAM "10000 of 100000" purlex 1.0
  maint_row spurge purge '*.MSG' "1000 of 10000" purlex 1.0
  t=$(fig srenumber.0)
  echo
  echo "Renumber of a \`*.MSG\` area of 10000 messages with 1000 gaps (every tenth killed):"
  echo "$(ms "$t") ms, $(us_per "$t" 9000) µs per message (no goal)."
fi
echo
echo "## Posting"
echo
echo "| What | Format | Messages | ms | µs/msg |"
echo "|---|---|---:|---:|---:|"
for entry in "qbatch Quimb $BATCH" "sbatch *.MSG $BATCH"; do
  set -- $entry; t=$(fig "$1.0")
  echo "| locked batch, one process (bench_gen) | $2 | $3 | $(ms "$t") | $(us_per "$t" "$3") |"
done
for entry in "qsingle Quimb $SINGLE" "ssingle *.MSG $SINGLE"; do
  set -- $entry; t=$(fig "$1.0")
  echo "| unlocked single posts into a 10000-message area, open/write/close each (bench_gen --single) | $2 | $3 | $(ms "$t") | $(us_per "$t" "$3") |"
done
for entry in "qtool Quimb $TOOLPOSTS" "stool *.MSG $TOOLPOSTS"; do
  set -- $entry; t=$(fig "$1.0")
  [ "$t" = n/a ] && continue
  echo "| \`msgarea post\`, one process per post, into a 10000-message area | $2 | $3 | $(ms "$t") | $(us_per "$t" "$3") |"
done
if [ "$(fig qlist.1000.0)" != n/a ]; then
  echo
  echo "## \`msgarea list\` (output to /dev/null)"
  echo
  echo "| Format | Messages | ms | µs/msg | purlex scan µs/msg |"
  echo "|---|---:|---:|---:|---:|"
  list_row() {
    local t
    t=$(fig "${2}list.$3.0")
    echo "| $1 | $3 | $(ms "$t") | $(us_per "$t" "$3") | $(us_per "$(fig "${2}scan.$3.0")" "$3") |"
  }
  each_area list_row
fi
echo
echo "## System calls per message (strace -c -f; the difference between the 1000- and 10000-message runs, so start-up is not counted)"
echo
echo "| Run | calls per message | goal | | largest kinds per message |"
echo "|---|---:|---|---|---|"
q=$(fig quimb.sys.scan) qk=$(fig quimb.sys.kill) s=$(fig sdm.sys.scan) sk=$(fig sdm.sys.kill)
vq=$(verdict "$q" "<=" 0.05) vqk=$(verdict "$qk" "<=" 10) vs=$(verdict "$s" "<=" 5)
goal "Quimb locked scan system calls per message" "$(num "$q" "%.3f")" "≤ 0.05" "$vq"
goal "Quimb kill under the lock, calls per killed message" "$(num "$qk" "%.2f")" "≤ 10" "$vqk"
goal "*.MSG scan system calls per message" "$(num "$s" "%.2f")" "≤ 5" "$vs"
echo "| purlex, Quimb scan (under the lock) | $(num "$q" "%.3f") | ≤ 0.05 | $vq | $(kinds "$ST/quimb.scan.kinds") |"
echo "| purlex, Quimb kill under the lock (per killed message, beyond the scan) | $(num "$qk" "%.2f") | ≤ 10 | $vqk | $(kinds "$ST/quimb.kill.kinds") |"
echo "| reference, Quimb | $(num "$(fig quimb.sys.ref)" "%.2f") | | | |"
echo "| purlex, *.MSG scan | $(num "$s" "%.2f") | ≤ 5 | $vs | $(kinds "$ST/sdm.scan.kinds") |"
echo "| purlex, *.MSG kill (per killed message, beyond the scan) | $(num "$sk" "%.2f") | | | $(kinds "$ST/sdm.kill.kinds") |"
echo "| reference, *.MSG | $(num "$(fig sdm.sys.ref)" "%.2f") | | | |"
j=$(fig jam.sys.scan) jk=$(fig jam.sys.kill)
vj=$(verdict "$j" "<=" 1.1) vjk=$(verdict "$jk" "<=" 6)
goal "JAM scan system calls per message" "$(num "$j" "%.2f")" "≤ 1.1" "$vj"
goal "JAM kill under the lock, calls per killed message" "$(num "$jk" "%.2f")" "≤ 6" "$vjk"
echo "| purlex, JAM scan | $(num "$j" "%.2f") | ≤ 1.1 | $vj | $(kinds "$ST/jam.scan.kinds") |"
echo "| purlex, JAM kill under the lock (per killed message, beyond the scan) | $(num "$jk" "%.2f") | ≤ 6 | $vjk | $(kinds "$ST/jam.kill.kinds") |"
echo "| reference, JAM | $(num "$(fig jam.sys.ref)" "%.2f") | | | |"
echo
echo "## Peak resident memory (GNU time, maximum RSS)"
echo
echo "| Run | KB | goal |"
echo "|---|---:|---|"
m=$(fig rss.qscan) mk=$(fig rss.qkill)
vm=$(verdict "$m" "<=" 8192) vmk=$(verdict "$mk" "<=" 8192)
goal "purlex peak RSS, 100000-message Quimb scan" "$m" "≤ 8192 KB" "$vm"
goal "purlex peak RSS, 100000-message Quimb kill" "$mk" "≤ 8192 KB" "$vmk"
echo "| purlex, Quimb scan, 100000 messages | $m | ≤ 8 MB: $vm |"
echo "| purlex, Quimb kill of 10000 in 100000 | $mk | ≤ 8 MB: $vmk |"
echo "| reference, Quimb, 100000 messages | $(fig rss.qref) | |"
echo "| purlex, *.MSG scan, 30000 messages | $(fig rss.sscan) | |"
jm=$(fig rss.jscan) jmk=$(fig rss.jkill)
vjm=$(verdict "$jm" "<=" 8192) vjmk=$(verdict "$jmk" "<=" 8192)
goal "purlex peak RSS, 100000-message JAM scan" "$jm" "≤ 8192 KB" "$vjm"
goal "purlex peak RSS, 100000-message JAM kill" "$jmk" "≤ 8192 KB" "$vjmk"
echo "| purlex, JAM scan, 100000 messages | $jm | ≤ 8 MB: $vjm |"
echo "| purlex, JAM kill of 10000 in 100000 | $jmk | ≤ 8 MB: $vjmk |"
echo "| reference, JAM, 100000 messages | $(fig rss.jref) | |"
echo
echo "## Operations: every area in one run; copy"
echo
many=$(fig many.0) singles=$(fig many.1)
r=$(num "$many / $singles" "%.2f")
vr=$(verdict "$r" "<=" 1)
goal "purlex --all --cron over 50 areas against 50 single runs" "$r" "≤ 1" "$vr"
echo "| Run | figure | goal |"
echo "|---|---:|---|"
echo "| purlex --all --cron, 50 Quimb bases of 1000 messages, ms | $(ms "$many") | |"
echo "| 50 single runs of purlex over the same bases, ms | $(ms "$singles") | |"
echo "| ratio | $r | ≤ 1: $vr |"
c10=$(fig rss.copy.10000) c100=$(fig rss.copy.100000)
vc=$(verdict "$c100" "<=" 16384)
goal "msgarea copy peak RSS, 100000-message Quimb base" "$c100" "≤ 16384 KB" "$vc"
echo "| msgarea copy peak RSS, 10000 messages, KB | $c10 | |"
echo "| msgarea copy peak RSS, 100000 messages, KB | $c100 | ≤ 16 MB: $vc |"
echo "| msgarea copy, µs per message, 10000 / 100000 | $(us_per "$(fig copy.10000)" 10000) / $(us_per "$(fig copy.100000)" 100000) | linear: about equal |"
echo
echo "## Goals"
echo
echo "| Goal | measured | limit | |"
echo "|---|---:|---|---|"
cat "$GOALS"
echo
echo "![time per message against area size](RESULTS.png)"
} >"$OUT/RESULTS.md"

if command -v gnuplot >/dev/null 2>&1 && [ -s "$RAW/plot.q" ]; then
  gnuplot <<EOF
set terminal pngcairo size 900,560 font "sans,10"
set output "$OUT/RESULTS.png"
set title "Scan with no match: time per message"
set xlabel "messages in the area"
set ylabel "µs per message (whole process)"
set logscale x
set xrange [700:150000]
set yrange [0:*]
set key top right
set grid
set label 1 "start-up on an empty area, ms (purlex / reference):\\nQuimb $(ms "$(fig empty.0)") / $(ms "$(fig empty.1)"), *.MSG $(ms "$(fig empty.2)") / $(ms "$(fig empty.3)")\\nbars: fastest and slowest repetition" at graph 0.02, graph 0.95 left
plot "$RAW/plot.q" using 1:2:4:5 with yerrorlines lw 2 pt 7 title "purlex, Quimb", \
     "$RAW/plot.q" using 1:3 with linespoints lw 2 pt 5 dt 2 title "reference, Quimb", \
     "$RAW/plot.qn" using 1:2 with linespoints lw 2 pt 6 title "purlex -n (no lock), Quimb", \
     "$RAW/plot.qr" using 1:2 with linespoints lw 2 pt 4 title "purlex, Quimb at rest", \
     "$RAW/plot.qr" using 1:3 with linespoints lw 2 pt 12 dt 3 lc rgb "#8b4513" title "reference, Quimb at rest", \
     "$RAW/plot.s" using 1:2:4:5 with yerrorlines lw 2 pt 9 title "purlex, *.MSG", \
     "$RAW/plot.s" using 1:3 with linespoints lw 2 pt 11 dt 2 title "reference, *.MSG", \
     "$RAW/plot.j" using 1:2:4:5 with yerrorlines lw 2 pt 13 title "purlex, JAM", \
     "$RAW/plot.j" using 1:3 with linespoints lw 2 pt 15 dt 2 title "reference, JAM"
EOF
fi
cat "$OUT/RESULTS.md"
