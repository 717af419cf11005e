#!/usr/bin/env bash
# Times obscurion-cli on one file whose one sequence holds N items of one
# UID each, with and without --basic-profile, for N from 12,500 up to
# 1,000,000, the most items a file may hold. With the profile, a file's work
# (the profile at every depth, the new UIDs, the leak check's notes of the
# source and its search of the written output) should grow with N as the
# run without it does. Prints, per N: the file's size; the wall and CPU
# seconds of each run; the profile run's peak memory; and the ratio of the
# two wall times.
#
#   bench/profile_scaling.sh [--build DIR] [--work DIR] [--timeout SECONDS] [N ...]
#
# --build names the build folder holding obscurion-cli and the corpus
# generator (default: $OBSCURION_BUILD, else build/). A run that lasts longer
# than --timeout seconds (default 900) is stopped, and shown as "stopped".
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${OBSCURION_BUILD:-$root/build}"
work="${TMPDIR:-/tmp}/obscurion-scaling"
limit=900
counts=()
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build="$2"; shift 2 ;;
        --work) work="$2"; shift 2 ;;
        --timeout) limit="$2"; shift 2 ;;
        *) counts+=("$1"); shift ;;
    esac
done
[ ${#counts[@]} -gt 0 ] || counts=(12500 25000 50000 100000 1000000)

[ -d "$build" ] || { echo "no build folder: $build" >&2; exit 2; }
build="$(cd "$build" && pwd)"  # the runs start in $work
cli="$build/src/app/obscurion-cli"
generator="$build/bench/obscurion-corpus"
[ -x "$cli" ] && [ -x "$generator" ] || { echo "build first: scripts/build.sh (looked in $build)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing: scripts/setup.sh installs it" >&2; exit 2; }
mkdir -p "$work"
work="$(cd "$work" && pwd)"

# Runs obscurion-cli on $1 (with the options that follow) in $work, where
# its key, obscurion.key, is made on first use; prints "wall cpu peak-KB",
# or "stopped" or "failed" in place of the times.
run() {
    local input="$1"; shift
    rm -f "$work/out.dcm"
    sync
    local status=0
    (cd "$work" && /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" \
        timeout -s KILL "$limit" "$cli" --no-config "$@" --single-file "$input" "$work/out.dcm" \
        >"$work/stdout.txt" 2>&1) || status=$?
    if [ "$status" -eq 0 ]; then
        awk 'END { printf "%.2f %.2f %d\n", $1, $2 + $3, $4 }' "$work/time.txt"
    elif [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        echo "stopped - -"
    else
        echo "failed - -"
    fi
}

printf '%9s %8s %9s %9s %11s %11s %10s %8s\n' items file-MB plain-s plain-cpu profile-s \
    profile-cpu profile-MB ratio
for n in "${counts[@]}"; do
    dir="$work/items-$n"
    # A file made by an older generator is made again.
    if [ -d "$dir" ] && [ "$generator" -nt "$dir" ]; then rm -rf "$dir"; fi
    if [ ! -f "$dir/items.dcm" ]; then
        rm -rf "$dir"
        "$generator" items "$dir" "$n" >/dev/null
    fi
    file="$dir/items.dcm"
    cat "$file" >/dev/null
    read -r plain plain_cpu _ < <(run "$file")
    read -r profile profile_cpu profile_kb < <(run "$file" --basic-profile)
    awk -v n="$n" -v b="$(stat -c %s "$file")" -v p="$plain" -v pc="$plain_cpu" \
        -v q="$profile" -v qc="$profile_cpu" -v m="$profile_kb" 'BEGIN {
        ratio = (p + 0 > 0 && q ~ /^[0-9.]+$/) ? sprintf("%.1f", q / p) : "-"
        peak = m ~ /^[0-9]+$/ ? sprintf("%.0f", m / 1024) : "-"
        printf "%9d %8.1f %9s %9s %11s %11s %10s %8s\n", n, b / 1e6, p, pc, q, qc, peak, ratio
    }'
done
rm -f "$work/out.dcm"
