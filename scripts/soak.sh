#!/bin/bash
# Runs every test suite (Qt Test and end-to-end, and the sanitizer build's suites where it was
# built) RUNS times in a row and counts the failures. With HOG=1 every core is kept busy by a
# CPU hog meanwhile. The logs of failed runs are kept in BUILD/soak/.
#   scripts/soak.sh [RUNS]    environment: BUILD (build), SANITIZE_BUILD (build-asan), HOG (0),
#                             JOBS (nproc)
set -uo pipefail
cd "$(dirname "$0")/.."

runs=${1:-20}
build=${BUILD:-build}
sanitize_build=${SANITIZE_BUILD:-build-asan}
jobs=${JOBS:-$(nproc)}
logs="$build/soak"
mkdir -p "$logs"

hogs=()
stop_hogs() {
    for pid in "${hogs[@]}"; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    hogs=()
}
trap stop_hogs EXIT
if [ "${HOG:-0}" = 1 ]; then
    for _ in $(seq "$(nproc)"); do
        # One busy loop per core, at the same priority as the tests.
        bash -c 'while :; do :; done' &
        hogs+=($!)
    done
    echo "soak: ${#hogs[@]} CPU hogs running"
fi

suites() {
    ctest --test-dir "$build" -j "$jobs" --output-on-failure || return 1
    if [ -f "$sanitize_build/CTestTestfile.cmake" ]; then
        ctest --test-dir "$sanitize_build" -j "$jobs" --output-on-failure || return 1
    fi
}

failures=0
for run in $(seq "$runs"); do
    log="$logs/run-$run.log"
    started=$(date +%s)
    if suites >"$log" 2>&1; then
        echo "run $run/$runs: passed ($(($(date +%s) - started)) s)"
        rm -f "$log"
    else
        failures=$((failures + 1))
        failed=$(grep -E '^\s+[0-9]+ - ' "$log" | awk '{print $3}' | tr '\n' ' ')
        echo "run $run/$runs: FAILED ($(($(date +%s) - started)) s): ${failed}log: $log"
    fi
done
echo "soak: $failures of $runs runs failed"
[ "$failures" -eq 0 ]
