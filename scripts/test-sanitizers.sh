#!/usr/bin/env bash
# Builds the tests with sanitizers, each kind in a build folder of its own,
# and runs them:
#
#   scripts/test-sanitizers.sh [asan] [tsan]     (both when none is named)
#
# asan: build-asan, AddressSanitizer with LeakSanitizer and
#       UndefinedBehaviorSanitizer; the whole suite, the desktop program's
#       dialogs and obscurion-cli (run by its tests) included.
# tsan: build-tsan, ThreadSanitizer; the tests of the settings, the log, the
#       engine (whose loader threads load files ahead of the job's thread),
#       obscurion-cli, whose worker thread runs the job while the main
#       thread takes its reports, and the network gateway (a thread per
#       association beside its worker; the forward queue sends on a thread
#       of its own). The dialogs' tests are left out: Qt is
#       not built with ThreadSanitizer, so its own locking is invisible to it.
#       So is the kill test: it exercises no threads beyond those of the
#       command-line tests, and under ThreadSanitizer each of its hundreds of
#       runs is many times slower; and the million-item profile test, for
#       the same reason.
#
# Any sanitizer report fails the test that caused it. BUILD_JOBS sets the
# build's parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

kinds=("$@")
if [ ${#kinds[@]} -eq 0 ]; then kinds=(asan tsan); fi
jobs="${BUILD_JOBS:-$(nproc)}"

export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
export QT_QPA_PLATFORM=offscreen

for kind in "${kinds[@]}"; do
    case "$kind" in
        asan)
            build=build-asan
            sanitizers=address,undefined
            bench=ON  # the engine's equivalence test builds its corpus with it
            targets=(all)
            exclude='^$'
            ;;
        tsan)
            build=build-tsan
            sanitizers=thread
            bench=ON  # the parallel equivalence test builds its corpus with it
            targets=(settings_tests dicom_tests pixels_tests deid_tests job_tests frontend_tests app_tests net_tests obscurion-cli obscurion-corpus)
            # The million-item profile test runs on one thread: under
            # ThreadSanitizer it would only take minutes and gigabytes.
            exclude='KillTest|EachOfAMillionItemsOfOneSequence|^ui_tests_NOT_BUILT$'
            ;;
        *)
            echo "usage: $0 [asan] [tsan]" >&2
            exit 2
            ;;
    esac
    echo "== $kind: building into $build"
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOBSCURION_SANITIZE="$sanitizers" \
        -DOBSCURION_BUILD_BENCH="$bench" -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=all" >/dev/null
    cmake --build "$build" -j"$jobs" --target "${targets[@]}"
    echo "== $kind: running the tests"
    ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -E "$exclude"
done
