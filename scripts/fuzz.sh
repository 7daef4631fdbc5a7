#!/bin/bash
# Runs every fuzz target side by side for the given seconds, each on its seed corpus from
# tests/fuzz/corpus/ plus what earlier runs found (kept in the build folder). Crashing inputs
# are left in BUILD/artifacts/; exits non-zero when any target found one.
set -uo pipefail
build=${1:?usage: fuzz.sh BUILD SECONDS}
seconds=${2:?usage: fuzz.sh BUILD SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)

mkdir -p "$build/artifacts"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
pids=()
targets=()
for target in fuzz_chattext fuzz_chatlog fuzz_relay; do
    mkdir -p "$build/corpus/$target"
    "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target-" \
        "$build/corpus/$target" "$root/tests/fuzz/corpus/$target" \
        > "$build/$target.log" 2>&1 &
    pids+=($!)
    targets+=("$target")
done

failed=0
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        result=passed
    else
        result=FAILED
        failed=1
    fi
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/${targets[$i]}.log" |
           grep -o '[0-9]*$')
    echo "${targets[$i]}: $result, ${runs:-?} runs (log: $build/${targets[$i]}.log)"
done
exit $failed
