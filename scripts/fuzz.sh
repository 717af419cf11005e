#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang into build-fuzz, makes their
# seeds, replays the seeds through every harness, then fuzzes each harness
# for the given number of seconds (default 60):
#
#   scripts/fuzz.sh [SECONDS] [HARNESS...]     HARNESS: settings, file, log
#
# FUZZ_SEED fixes libFuzzer's random seed, so that a run from an empty corpus
# tries the same inputs every time (CI sets it; by default each run differs).
#
# Inputs that reach new code are kept in build-fuzz/fuzz/corpus/HARNESS and
# used again by later runs. A crash, leak, time-out or failed check saves its
# input as build-fuzz/fuzz/artifacts/HARNESS-*, prints the report and makes
# the script exit with 1; replay it with build-fuzz/fuzz/fuzz-HARNESS FILE.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then harnesses=(settings file log); fi

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOBSCURION_FUZZ=ON -DOBSCURION_BUILD_TESTS=OFF -DOBSCURION_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"${BUILD_JOBS:-$(nproc)}" --target fuzzers

work="$build/fuzz"
"$work/obscurion-fuzz-seeds" "$work/seeds"
mkdir -p "$work/artifacts" "$work/logs"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The harnesses write a few files per input; in memory that costs no disk flushes.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

seed=()
if [ -n "${FUZZ_SEED:-}" ]; then seed=(-seed="$FUZZ_SEED"); fi

status=0
for harness in "${harnesses[@]}"; do
    fuzzer="$work/fuzz-$harness"
    corpus="$work/corpus/$harness"
    log="$work/logs/$harness.log"
    mkdir -p "$corpus"
    echo "== fuzz-$harness: replaying $(ls "$work/seeds/$harness" | wc -l) seeds"
    if ! "$fuzzer" -runs=0 "$work/seeds/$harness" >"$log" 2>&1; then
        tail -n 60 "$log"
        status=1
        continue
    fi
    echo "== fuzz-$harness: fuzzing for ${seconds}s"
    if "$fuzzer" "${seed[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/$harness-" "$corpus" "$work/seeds/$harness" \
        >"$log" 2>&1; then
        grep -E "^(#[0-9]+ +DONE|Done [0-9]+ runs|stat::number_of_executed_units|stat::peak_rss_mb)" "$log" || true
        echo "   corpus: $(ls "$corpus" | wc -l) inputs"
    else
        tail -n 60 "$log"
        status=1
    fi
done
exit "$status"
