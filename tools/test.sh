#!/usr/bin/env bash
# Builds and runs every test through ctest.
#   tools/test.sh               the normal build, in build/
#   tools/test.sh --sanitize    AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan/
#   tools/test.sh --tsan        ThreadSanitizer, in build-tsan/ (the concurrency tests)
# Extra arguments after the option go to ctest (e.g. -R Resources).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build; cmake_args=(); ctest_args=()
case "${1:-}" in
  --sanitize) dir=build-asan; cmake_args=(-DQUORVALE_SANITIZE=address -DQUORVALE_BUILD_BENCH=OFF); shift ;;
  --tsan) dir=build-tsan; cmake_args=(-DQUORVALE_SANITIZE=thread -DQUORVALE_BUILD_BENCH=OFF); ctest_args=(-L concurrency); shift ;;
esac
bash tools/build.sh "$dir" "${cmake_args[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}
cd "$dir"
ctest --output-on-failure -j "${QUORVALE_TEST_JOBS:-$(nproc)}" "${ctest_args[@]}" "$@"
