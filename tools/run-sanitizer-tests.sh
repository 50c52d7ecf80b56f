#!/usr/bin/env bash
# Builds and runs the sanitizer checks, each in a build folder of its own:
#   build-tsan  the plug-in's shared code and the concurrency stress test under ThreadSanitizer;
#   build-fuzz  the shared code and the two libFuzzer targets (saved state, page events) built with
#               clang, AddressSanitizer and UndefinedBehaviorSanitizer, each run for a bounded
#               number of inputs from its committed seed corpus; page events also up to 256 KiB
#               without libFuzzer's length control, so that long values are reached.
# Any sanitizer report, failed check or crash fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${KIVARA_JOBS:-$(nproc)}"

# Nothing here shows a window: a display name that names no display keeps the framework from
# connecting to ":0.0", to whatever X server another program runs there, and ending with it.
export DISPLAY=:kivara-tests-show-no-window
# Inputs per fuzz target: a state restore builds a processor and renders, a page event is cheap.
state_runs="${KIVARA_STATE_FUZZ_RUNS:-20000}"
page_runs="${KIVARA_PAGE_FUZZ_RUNS:-200000}"
# Largest input and libFuzzer's length control per target. State blocks with many attributes or
# references are hundreds of kilobytes, so the state target takes inputs up to 512 KiB and, with
# length control off, mutates at any length from the first run instead of growing slowly.
state_max_len=524288
state_len_control=0
page_max_len=65536
page_len_control=100
page_long_runs="${KIVARA_PAGE_LONG_FUZZ_RUNS:-30000}"

echo "== ThreadSanitizer: concurrency stress test"
tsan_flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$tsan_flags" -DCMAKE_CXX_FLAGS="$tsan_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
cmake --build build-tsan -j"$jobs" --target kivara_stress_tests
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$PWD/tests/stress/tsan.supp" \
    build-tsan/tests/kivara_stress_tests --gtest_filter='ConcurrencyStress.*'

echo "== libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer"
fuzz_flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVARA_FUZZ=ON \
    -DCMAKE_C_FLAGS="$fuzz_flags" -DCMAKE_CXX_FLAGS="$fuzz_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build build-fuzz -j"$jobs" --target kivara_fuzz_state kivara_fuzz_page_event

export ASAN_OPTIONS="detect_leaks=1 abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"

for target in state page_event; do
    seeds="tests/fuzz/corpus/${target%_event}"
    dict="tests/fuzz/${target%_event}.dict"
    settings="${target%_event}"
    fuzz_runs="${settings}_runs" max_len="${settings}_max_len" len_control="${settings}_len_control"
    # New inputs go to a scratch corpus; the committed seeds are only read.
    scratch="build-fuzz/corpus-$target"
    mkdir -p "$scratch"
    echo "-- kivara_fuzz_$target: ${!fuzz_runs} runs"
    "build-fuzz/tests/fuzz/kivara_fuzz_$target" -runs="${!fuzz_runs}" -timeout=10 -max_len="${!max_len}" \
        -len_control="${!len_control}" -dict="$dict" \
        -artifact_prefix="build-fuzz/crash-$target-" -print_final_stats=1 "$scratch" "$seeds"
done

# libFuzzer's length control keeps inputs short for most of a run. Without it, from the seeds alone
# (the long ones kept and crossed over), page events grow to long values of every shape, where a
# check that is not linear in the length shows as a hang.
echo "-- kivara_fuzz_page_event: $page_long_runs runs up to 256 KiB without length control"
mkdir -p build-fuzz/corpus-page_event-long
build-fuzz/tests/fuzz/kivara_fuzz_page_event -runs="$page_long_runs" -timeout=10 -max_len=262144 -len_control=0 \
    -keep_seed=1 -cross_over_uniform_dist=1 -dict=tests/fuzz/page.dict \
    -artifact_prefix=build-fuzz/crash-page_event-long- -print_final_stats=1 build-fuzz/corpus-page_event-long tests/fuzz/corpus/page

echo "sanitizers: 3 passed, 0 failed"
