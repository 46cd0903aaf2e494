#!/bin/bash
# run-fuzz.sh SOURCE_DIR WORK_DIR
#
# Builds the libFuzzer targets in a clang tree of their own (WORK_DIR/fuzz-build, only the
# libraries the targets need) and runs each one for a bounded time from the seed corpus in
# tests/fuzz/corpus/<target>. Any crash, sanitizer report, leak, timeout or out-of-memory is a
# finding: its input is kept under WORK_DIR/fuzz-findings and the run fails.
# CC_FUZZ_SECONDS (default 15) is the time per target. Exit 77: no clang here (skipped).
set -uo pipefail

src=$(readlink -f "$1")
work=$(readlink -f "$2")
seconds=${CC_FUZZ_SECONDS:-15}
build=$work/fuzz-build
findings=$work/fuzz-findings
runs=$work/fuzz-corpus

command -v clang++-14 >/dev/null && command -v clang-14 >/dev/null || { echo "clang-14 not installed: skipped"; exit 77; }

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 -DCC_BUILD_TESTS=OFF -DCC_FUZZ=ON >"$work/fuzz-configure.log" 2>&1 \
        || { cat "$work/fuzz-configure.log"; exit 1; }
fi
cmake --build "$build" --target fuzz_all >"$work/fuzz-build.log" 2>&1 || { tail -50 "$work/fuzz-build.log"; exit 1; }

rm -rf "$findings" "$runs"
mkdir -p "$findings" "$runs"
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen

status=0
for target in gatewayconfig gatewayreply tunnelioblock channelstream certificate crl sessionreply replycut wshandshake \
    tunnelservice certfiles zanturead; do
    binary=$build/tests/fuzz/targets/fuzz_$target
    mkdir -p "$runs/$target"
    cp "$src/tests/fuzz/corpus/$target"/* "$runs/$target/"
    wrap=()
    if [ "$target" = channelstream ]; then
        # The channel's socket has a fixed path under /tmp: the target gets a private one.
        if [ "$(id -u)" != 0 ]; then echo "fuzz_$target: needs root for a private /tmp, skipped"; continue; fi
        wrap=("$src/tests/tools/nsrun" --keep "$work" --keep "$src" --)
    fi
    # Whole gateway replies with a configuration document and the user's files run longer.
    case $target in
        sessionreply | certfiles) maxlen=65536 ;;
        *) maxlen=16384 ;;
    esac
    log=$work/fuzz-$target.log
    "${wrap[@]}" "$binary" -max_total_time="$seconds" -max_len="$maxlen" -len_control=20 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
        -artifact_prefix="$findings/$target-" -print_final_stats=1 "$runs/$target" >"$log" 2>&1
    rc=$?
    runsline=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}')
    if [ $rc -ne 0 ]; then
        status=1
        echo "fuzz_$target: FINDING (exit $rc) after ${runsline:-?} inputs; input kept in $findings:"
        ls "$findings" | grep "^$target-" | sed 's/^/    /'
        grep -E 'ERROR|runtime error|SUMMARY|^    #[0-9]+ ' "$log" | head -25
    else
        echo "fuzz_$target: ${runsline:-?} inputs in ${seconds}s, no finding"
    fi
done
exit $status
