#!/bin/sh
# The build's packages and those only the benchmarks need: strace (system
# call counts), GNU time (peak memory), gnuplot (the plot).
exec sh "$(dirname "$0")/../scripts/deps.sh" strace time gnuplot-nox
