#!/bin/sh
# Builds one libFuzzer target with clang in its own build folder and runs it for a bounded
# time. Usage: run.sh <source dir> <build dir> <clang++> <target>
# KESTRUNE_FUZZ_SECONDS sets the run time (default 40), KESTRUNE_JOBS the build jobs. Any finding fails the run and
# leaves the crashing input in the build folder.
set -eu
src=$1
out=$2
cxx=$3
target=$4
seconds=${KESTRUNE_FUZZ_SECONDS:-40}

cmake -S "$src" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRUNE_FUZZ=ON -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCH=OFF >/dev/null
# KESTRUNE_JOBS (set by scripts/test from the same variable) keeps a smaller machine's cap.
cmake --build "$out" --target "$target" ${KESTRUNE_JOBS:+-j"$KESTRUNE_JOBS"} >/dev/null

name=${target#fuzz_}
corpus="$out/corpus/$name"
mkdir -p "$corpus"
seeds="$src/fuzz/seeds/$name"
[ -d "$seeds" ] || seeds=""
# shellcheck disable=SC2086
exec "$out/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$corpus" $seeds
