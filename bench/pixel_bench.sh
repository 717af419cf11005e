#!/usr/bin/env bash
# The pixel check's benchmark: its score on the text corpus (identity drawn
# into CT corners) and its cost on the ct corpus, with and without the check.
#
#   bench/pixel_bench.sh [BUILD] [WORK]
#
# BUILD: the build folder (default build), WORK: a scratch folder (default
# /tmp/obscurion-pixel-bench). Prints the score, then the wall time of
# `obscurion-cli --basic-profile` over each corpus with the check and with
# --no-pixel-check, one worker each, median of three runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
work="${2:-/tmp/obscurion-pixel-bench}"
build=$(cd "$build" && pwd)
cli="$build/src/app/obscurion-cli"
mkdir -p "$work"
work=$(cd "$work" && pwd)
# The runs keep their key and log in the scratch folder.
cd "$work"

[ -d "$work/text" ] || "$build/bench/obscurion-text-corpus" make "$work/text" 40 2>/dev/null
[ -d "$work/ct" ] || "$build/bench/obscurion-corpus" ct "$work/ct" 200 >/dev/null

rm -rf "$work/scored" "$work/map.csv"
mkdir -p "$work/scored"
"$cli" --no-config --basic-profile --workers 1 --mapping "$work/map.csv" "$work/text" "$work/scored" \
    >/dev/null 2>&1 || true
echo "== text corpus (40 images, 8 without text)"
"$build/bench/obscurion-text-corpus" score "$work/text" "$work/map.csv" 2>/dev/null

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for corpus in text ct; do
    for check in --pixel-check --no-pixel-check; do
        times=()
        for _ in 1 2 3; do
            rm -rf "$work/out"
            mkdir -p "$work/out"
            start=$(date +%s.%N)
            "$cli" --no-config --basic-profile "$check" --workers 1 "$work/$corpus" "$work/out" \
                >/dev/null 2>&1 || true
            end=$(date +%s.%N)
            times+=("$(echo "$end - $start" | bc)")
        done
        files=$(find "$work/$corpus" -name '*.dcm' | wc -l)
        seconds=$(printf '%s\n' "${times[@]}" | median)
        printf '%-5s %-16s %6d files %8.2f s %8.1f ms/file\n' "$corpus" "$check" "$files" "$seconds" \
            "$(echo "$seconds * 1000 / $files" | bc -l)"
    done
done
