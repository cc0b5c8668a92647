#!/bin/sh
# The house style, checked: every tracked C/C++ source as .clang-format
# has it, and .clang-tidy's checks clean on every translation unit (the
# headers through the files that include them).
#
#   sh scripts/style.sh [JOBS]
#
# STYLE_CHANGED=1 tidies only the sources changed since the merge base
# with main (and the files of the commit under work), for a quick look
# while developing; `make test` checks them all.
set -e
jobs=${1:-2}
cd "$(dirname "$0")/.."
db=build/tidy
mkdir -p build
status=0

sources=$(git ls-files '*.c' '*.cpp' '*.h')
if ! echo "$sources" | xargs clang-format --dry-run --Werror; then
  echo "style: run clang-format -i on the files above" >&2
  status=1
fi

# A compile database with every program built: the fuzz harnesses and
# benchmarks too (configured only, never built).  Clang, so that the flags
# are those the tidy parser understands.
CC=clang CXX=clang++ cmake -S . -B "$db" -G Ninja -DPURLEX_FUZZ=ON -DPURLEX_BENCH=ON \
  -DCMAKE_BUILD_TYPE=Debug >"$db.log" 2>&1 || { cat "$db.log"; exit 1; }
units=$(sed -n 's/^ *"file": "\(.*\)",*$/\1/p' "$db/compile_commands.json" | sort -u)
if [ -n "$STYLE_CHANGED" ]; then
  base=$(git merge-base HEAD main 2>/dev/null || git rev-parse HEAD)
  changed=$( (git diff --name-only "$base"; git ls-files --others --exclude-standard) |
    sed "s#^#$(pwd)/#" | sort -u)
  # A changed header is tidied through every unit: its users are not known here.
  if ! echo "$changed" | grep -q '\.h$'; then
    units=$(printf '%s\n%s\n' "$units" "$changed" | sort | uniq -d)
  fi
fi
[ -z "$units" ] && exit $status

out=$db/tidy.out
if ! echo "$units" | xargs -P "$jobs" -n 1 clang-tidy -p "$db" --quiet >"$out" 2>&1; then
  status=1
fi
# Only the findings: not the "N warnings generated" of every unit.
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Error while processing' "$out" || true
[ $status -eq 0 ] || echo "style: the findings above need mending" >&2
exit $status
