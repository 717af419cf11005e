#!/usr/bin/env bash
# Times obscurion-cli, with and without --basic-profile, against `cp -r` of the
# same tree, against GDCM's gdcmanon and against DCMTK's dcmodify making the
# same changes (dcmodify on a copy, as it works in place), on reproducible
# corpora. Prints, per corpus and tool: median wall time, files/s, MB/s, peak
# memory and the ratio to cp, and under obscurion's line how many of its
# outputs were written from their sources' bytes (--count-writes). The page
# cache is warmed first.
#
#   bench/run_bench.sh [--runs N] [--work DIR] [--quick] [--build DIR]
#                      [--tools LIST] [--pin CPUS] [--shards] [CORPUS ...]
#
# CORPUS: ct small big mixed (default: all four). --quick makes each corpus a
# tenth of its size, for a trial of the script itself. --build names the build
# folder holding obscurion-cli and the corpus generator (default: $OBSCURION_BUILD,
# else build/). --tools takes a comma-separated choice of obscurion, obs-profile,
# obs-profile-np (the profile without the pixel check, --no-pixel-check),
# gdcmanon (its dumb mode making the same 26 changes), gdcmanon-e (its basic
# profile, -e, with a certificate made for the benchmark) and dcmodify
# (default: all), and of two more that are not among
# the default: workers-2 (one obscurion-cli with --workers 2) and shards-2 (two
# obscurion-cli at once, --shard 1/2 and --shard 2/2, with --workers 1 each),
# both with --keyed-patient-id; cp always runs, as the others' yardstick.
# --shards times just those two, on ct and small unless corpora are named.
# The peak memory of shards-2 is that of the larger of its two processes.
# --pin runs every command under taskset -c CPUS. The tools take turns in
# every round (cp, obscurion, ..., then again), so that a drift of the
# machine's speed reaches them all alike; "user" is the median user time and
# "spread" its smallest and largest run against that median.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
runs=3
work="${TMPDIR:-/tmp}/obscurion-bench"
quick=0
build="${OBSCURION_BUILD:-$root/build}"
all_tools=(obscurion obs-profile obs-profile-np gdcmanon gdcmanon-e dcmodify workers-2 shards-2)
wanted=obscurion,obs-profile,obs-profile-np,gdcmanon,gdcmanon-e,dcmodify
pin=""
shards=0
corpora=()
while [ $# -gt 0 ]; do
    case "$1" in
        --runs) runs="$2"; shift 2 ;;
        --work) work="$2"; shift 2 ;;
        --quick) quick=1; shift ;;
        --build) build="$2"; shift 2 ;;
        --tools) wanted="$2"; shift 2 ;;
        --pin) pin="$2"; shift 2 ;;
        --shards) shards=1; wanted=workers-2,shards-2; shift ;;
        *) corpora+=("$1"); shift ;;
    esac
done
if [ ${#corpora[@]} -eq 0 ]; then
    if [ "$shards" -eq 1 ]; then corpora=(ct small); else corpora=(ct small big mixed); fi
fi

# The tools run in $work: a relative build folder is taken from here.
[ -d "$build" ] && build="$(cd "$build" && pwd)"
cli="$build/src/app/obscurion-cli"
generator="$build/bench/obscurion-corpus"
[ -x "$cli" ] && [ -x "$generator" ] || { echo "build first: scripts/build.sh (looked in $build)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing: scripts/setup.sh installs it" >&2; exit 2; }

# The tools to time, in the table's order, cp first.
IFS=, read -r -a chosen <<<"$wanted"
for tool in "${chosen[@]}"; do
    case " ${all_tools[*]} " in
        *" $tool "*) ;;
        *) echo "unknown tool: $tool (one of: ${all_tools[*]})" >&2; exit 2 ;;
    esac
done
tools=(cp)
for tool in "${all_tools[@]}"; do
    case ",$wanted," in *",$tool,"*) ;; *) continue ;; esac
    case "$tool" in
        gdcmanon|gdcmanon-e)
            if ! command -v gdcmanon >/dev/null; then
                echo "gdcmanon not installed (scripts/setup.sh installs it): its column is skipped" >&2
                continue
            fi ;;
        dcmodify)
            command -v dcmodify >/dev/null || { echo "dcmodify missing: scripts/setup.sh installs it" >&2; exit 2; } ;;
    esac
    tools+=("$tool")
done

count_for() {
    local n
    case "$1" in ct) n=2000 ;; small) n=20000 ;; big) n=4 ;; mixed) n=3000 ;; esac
    if [ "$quick" -eq 1 ] && [ "$1" != big ]; then n=$((n / 10)); fi
    echo "$n"
}

today=$(date -u +%Y%m%d)
# The same changes as a run with every option on; dcmodify cannot number
# patients or keep the year of a birth date, so those get fixed values.
dcmodify_args=(-nb -ie -q
    -m "(0010,0020)=0000001" -m "(0010,0010)=Anonymized" -m "(0010,1005)=Anonymized"
    -m "(0010,1060)=Anonymized" -m "(0010,2154)=Anonymized" -m "(0008,0050)=Anonymized"
    -m "(0010,4000)=Anonymized" -m "(0032,4000)=Anonymized" -m "(0008,103e)=Anonymized"
    -m "(0008,0090)=Obscurion" -m "(0008,0092)=Anonymized" -m "(0008,0094)=Anonymized"
    -m "(0008,0080)=Obscurion" -m "(0008,1040)=Anonymized" -m "(0008,0081)=Anonymized"
    -m "(0010,0030)=19000101"
    -m "(0032,1040)=$today" -m "(0032,1050)=$today" -m "(0008,0020)=$today" -m "(0032,0034)=$today"
    -m "(0032,0032)=$today" -m "(3008,0250)=$today" -m "(300e,0004)=$today" -m "(0070,0082)=$today"
    -m "(0008,0021)=$today" -m "(0008,0023)=$today")

# The same edits for gdcmanon's dumb mode, written "gggg,eeee=value". Unlike
# dcmodify -m, which leaves an attribute the file lacks alone, --replace adds
# it, so gdcmanon's files gain the missing ones of the 26 (with these values);
# it also writes its name as Source AE Title into the meta header. --continue
# skips files it cannot read instead of stopping there.
gdcmanon_args=(--dumb --continue)
for arg in "${dcmodify_args[@]}"; do
    case "$arg" in
        "("*) edit="${arg#(}"; gdcmanon_args+=(--replace "${edit/)=/=}") ;;
    esac
done

# Runs a command under /usr/bin/time (for its peak memory and user time) and
# a clock of nanosecond resolution; appends "seconds kilobytes user" to $2,
# and the exit status to $work/$label.status.
measure() {
    local label="$1" file="$2"; shift 2
    local start end status=0
    local pinned=()
    [ -z "$pin" ] || pinned=(taskset -c "$pin")
    # The previous run's output is still being written back; let it settle
    # so that each tool starts from the same state.
    sync
    start=$(date +%s%N)
    /usr/bin/time -f "%M %U" -o "$work/time.txt" "${pinned[@]}" "$@" >/dev/null 2>"$work/stderr.txt" || status=$?
    end=$(date +%s%N)
    echo "$status" >>"$work/$label.status"
    echo "$(( (end - start) / 1000000 )) $(tail -n 1 "$work/time.txt")" |
        awk '{ printf "%.3f %s %s\n", $1 / 1000, $2, $3 }' >>"$file"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

mkdir -p "$work"
printf '%-7s %-14s %9s %10s %9s %9s %8s %7s  %s\n' corpus tool seconds files/s MB/s peak-MB "x cp" user spread
for corpus in "${corpora[@]}"; do
    n=$(count_for "$corpus")
    src="$work/$corpus-$n"
    # A corpus made by an older generator is made again.
    if [ -d "$src" ] && [ "$generator" -nt "$src" ]; then rm -rf "$src"; fi
    if [ ! -d "$src" ]; then
        rm -rf "$src.tmp"
        "$generator" "$corpus" "$src.tmp" "$n" >/dev/null 2>&1
        mv "$src.tmp" "$src"
    fi
    files=$(find "$src" -type f | wc -l)
    bytes=$(du -sb "$src" | cut -f1)
    find "$src" -type f -exec cat {} + >/dev/null

    for tool in "${tools[@]}"; do
        : >"$work/$tool.times"
        : >"$work/$tool.status"
    done
    writes=""
    for _ in $(seq "$runs"); do
        for tool in "${tools[@]}"; do
            rm -rf "$work/out"
            case "$tool" in
                cp) measure cp "$work/$tool.times" cp -r "$src" "$work/out" ;;
                obscurion)
                    mkdir -p "$work/out"
                    measure obscurion "$work/$tool.times" \
                        sh -c 'cd "$1" && exec "$2" --no-config --count-writes "$3" "$4"' _ "$work" "$cli" "$src" "$work/out"
                    writes=$(grep -o "Outputs written.*" "$work/stderr.txt" || true) ;;
                obs-profile)
                    # Its key, obscurion.key, is made in $work on first use.
                    mkdir -p "$work/out"
                    measure obs-profile "$work/$tool.times" \
                        sh -c 'cd "$1" && exec "$2" --no-config --basic-profile "$3" "$4"' _ "$work" "$cli" "$src" "$work/out" ;;
                obs-profile-np)
                    mkdir -p "$work/out"
                    measure obs-profile-np "$work/$tool.times" \
                        sh -c 'cd "$1" && exec "$2" --no-config --basic-profile --no-pixel-check "$3" "$4"' _ "$work" "$cli" "$src" "$work/out" ;;
                workers-2)
                    mkdir -p "$work/out"
                    measure workers-2 "$work/$tool.times" \
                        sh -c 'cd "$1" && exec "$2" --no-config --keyed-patient-id --workers 2 "$3" "$4"' _ "$work" "$cli" "$src" "$work/out" ;;
                shards-2)
                    # Both shards share the working folder (each has a log of
                    # its own), the output folder and the key, obscurion.key:
                    # should neither find it, one makes it and the other reads it.
                    mkdir -p "$work/out"
                    measure shards-2 "$work/$tool.times" sh -c '
                        cd "$1" || exit 2
                        "$2" --no-config --keyed-patient-id --workers 1 --shard 1/2 "$3" "$4" & one=$!
                        "$2" --no-config --keyed-patient-id --workers 1 --shard 2/2 "$3" "$4" & two=$!
                        a=0; b=0; wait $one || a=$?; wait $two || b=$?
                        exit $((a > b ? a : b))' _ "$work" "$cli" "$src" "$work/out" ;;
                gdcmanon)
                    measure gdcmanon "$work/$tool.times" \
                        gdcmanon "${gdcmanon_args[@]}" -i "$src" -o "$work/out" --recursive ;;
                gdcmanon-e)
                    # Its basic profile keeps what it removes in an encrypted
                    # sequence, for which it needs a certificate.
                    if [ ! -s "$work/gdcmanon-cert.pem" ]; then
                        openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=obscurion-bench \
                            -keyout "$work/gdcmanon-key.pem" -out "$work/gdcmanon-cert.pem" >/dev/null 2>&1
                    fi
                    measure gdcmanon-e "$work/$tool.times" \
                        gdcmanon -e -c "$work/gdcmanon-cert.pem" --continue -i "$src" -o "$work/out" --recursive ;;
                dcmodify)
                    measure dcmodify "$work/$tool.times" bash -c \
                        'cp -r "$1" "$2" && find "$2" -type f -print0 | xargs -0 dcmodify "${@:3}"' \
                        _ "$src" "$work/out" "${dcmodify_args[@]}" ;;
            esac
        done
    done
    for tool in "${tools[@]}"; do
        seconds=$(awk '{print $1}' "$work/$tool.times" | median)
        peak=$(awk '{print $2}' "$work/$tool.times" | median)
        user=$(awk '{print $3}' "$work/$tool.times" | median)
        low=$(awk '{print $3}' "$work/$tool.times" | sort -n | head -n 1)
        high=$(awk '{print $3}' "$work/$tool.times" | sort -n | tail -n 1)
        [ "$tool" != cp ] || t_cp=$seconds
        # A run cut short by a signal (gdcmanon aborts on some damaged files)
        # timed only part of the tree.
        died=$(awk '$1 > 128 { print $1 - 128; exit }' "$work/$tool.status")
        [ -z "$died" ] || echo "note: $tool was killed by signal $died on $corpus; its figures cover part of the tree" >&2
        awk -v c="$corpus" -v t="$tool" -v s="$seconds" -v f="$files" -v b="$bytes" -v p="$peak" -v cp="${t_cp}" \
            -v u="$user" -v lo="$low" -v hi="$high" \
            'BEGIN { printf "%-7s %-14s %9.3f %10.0f %9.1f %9.1f %8.2f %7.2f  %+4.0f%%/%+4.0f%%\n", c, t, s, (s > 0 ? f / s : 0), (s > 0 ? b / s / 1e6 : 0), p / 1024, (cp > 0 ? s / cp : 0), u, (u > 0 ? (lo - u) * 100 / u : 0), (u > 0 ? (hi - u) * 100 / u : 0) }'
        # How obscurion wrote its outputs: copied from the source's bytes, or encoded whole.
        if [ "$tool" = obscurion ] && [ -n "${writes:-}" ]; then echo "#       $writes"; fi
    done
done
rm -rf "$work/out"
