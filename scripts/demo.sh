#!/bin/sh
# The main job on a built-in sample.
set -e
BUILD=${1:-build/release}
"$BUILD/app/purlex" || true
