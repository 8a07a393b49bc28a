#!/usr/bin/env bash
# make fuzz: builds the libFuzzer targets with clang and runs each for a
# bounded time (FUZZ_SECONDS, default 60).  Fails on any crash, leak,
# sanitizer report or timeout.  Working corpora and findings go to fuzz/out/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh fuzz
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLFEN_FUZZ=ON >/dev/null
shopt -s nullglob
targets=$(cat fuzz/CMakeLists.txt fuzz/*.cmake | sed -n 's/^qf_fuzz(\([a-z_]*\).*/fuzz_\1/p')
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $targets >/dev/null
mkdir -p fuzz/out
status=0
summary=()
for target in "$build"/fuzz/fuzz_*; do
    name=${target##*/fuzz_}
    work=fuzz/out/corpus-$name
    mkdir -p "$work"
    seeds=()
    [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
    log=fuzz/out/$name.log
    if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="fuzz/out/$name-" "$work" "${seeds[@]}" >"$log" 2>&1; then
        result=ok
    else
        result=FAILED
        status=1
    fi
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    summary+=("$(printf '%-16s %-7s %12s executions in %ss' "$name" "$result" "$runs" "$seconds")")
done
printf '%s\n' "${summary[@]}"
[ $status -eq 0 ] && echo "fuzz: all targets clean" || echo "fuzz: findings in fuzz/out/ (see the logs)"
exit $status
