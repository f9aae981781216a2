#!/bin/sh
# run_fuzz.sh TARGET WORKDIR SEEDS [libFuzzer options...]
# One bounded run of a fuzz target: every input of SEEDS (the seeds and the kept findings) is
# replayed first, then new inputs are tried. What the run finds goes to WORKDIR (new inputs
# in WORKDIR/corpus, a crashing input in WORKDIR as crash-*), never into the sources.
set -eu
target=$1
work=$2
seeds=$3
shift 3
rm -rf "$work/corpus"
mkdir -p "$work/corpus"
exec "$target" "$@" -artifact_prefix="$work/" "$work/corpus" "$seeds"
