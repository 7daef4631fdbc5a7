#!/bin/bash
# Runs every test suite (Qt Test and end-to-end, and the sanitizer build's suites where it was
# built) RUNS times in a row and counts the failures. With HOG=1 every core the suites may use
# is kept busy by a CPU hog meanwhile. CPUS=N pins the suites and the hogs to N cores (the
# first N the process may use unless CORES names them, as taskset -c takes them: "2,3" or
# "4-5"), so a small machine can be tried on a large one, and soaks on disjoint cores can run
# side by side. The logs of failed runs are kept in BUILD/soak/ (BUILD/soak/cores-LIST/ when
# pinned).
#   scripts/soak.sh [RUNS]    environment: BUILD (build), SANITIZE_BUILD (build-asan), HOG (0),
#                             JOBS (one per core used), CPUS, CORES
set -uo pipefail
cd "$(dirname "$0")/.."

runs=${1:-20}
build=${BUILD:-build}
sanitize_build=${SANITIZE_BUILD:-build-asan}
logs="$build/soak"

# The cores of a list as taskset -c takes it ("0,2", "4-7"), one number a line.
expand_cores() {
    local part
    for part in ${1//,/ }; do
        if [[ $part == *-* ]]; then
            seq "${part%-*}" "${part#*-}"
        else
            echo "$part"
        fi
    done
}

# The cores this process may use.
allowed_cores() {
    expand_cores "$(taskset -pc $$ | sed 's/.*: //')"
}

pin=()
cores=()
if [ -n "${CORES:-}" ] || [ -n "${CPUS:-}" ]; then
    if [ -n "${CORES:-}" ]; then
        mapfile -t cores < <(expand_cores "$CORES")
    else
        mapfile -t cores < <(allowed_cores)
    fi
    if [ -n "${CPUS:-}" ]; then
        if [ "${#cores[@]}" -lt "$CPUS" ]; then
            echo "soak: CPUS=$CPUS but only ${#cores[@]} cores to pin to" >&2
            exit 2
        fi
        cores=("${cores[@]:0:$CPUS}")
    fi
    list=$(IFS=,; echo "${cores[*]}")
    if [ "${#cores[@]}" -eq 0 ] || ! taskset -c "$list" true 2>/dev/null; then
        echo "soak: cannot pin to cores '${list}'" >&2
        exit 2
    fi
    pin=(taskset -c "$list")
    logs="$logs/cores-$list"
    echo "soak: pinned to cores $list"
fi
jobs=${JOBS:-${#cores[@]}}
[ "$jobs" -gt 0 ] || jobs=$(nproc)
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
    hog_cores=("${cores[@]}")
    [ "${#hog_cores[@]}" -gt 0 ] || mapfile -t hog_cores < <(allowed_cores)
    for core in "${hog_cores[@]}"; do
        # One busy loop per core, at the same priority as the tests.
        taskset -c "$core" bash -c 'while :; do :; done' &
        hogs+=($!)
    done
    echo "soak: ${#hogs[@]} CPU hogs running"
fi

# Both builds every run, so that a run names every suite that failed in it.
suites() {
    local status=0
    "${pin[@]}" ctest --test-dir "$build" -j "$jobs" --output-on-failure || status=1
    if [ -f "$sanitize_build/CTestTestfile.cmake" ]; then
        "${pin[@]}" ctest --test-dir "$sanitize_build" -j "$jobs" --output-on-failure || status=1
    fi
    return $status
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
