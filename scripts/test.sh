#!/usr/bin/env bash
# Builds the project and runs every test twice: in a normal build with warnings as errors, and in
# a build with AddressSanitizer and UndefinedBehaviorSanitizer; checks the formatting and, with
# clang, the lock annotations; then the concurrency tests under ThreadSanitizer and the fuzz
# programs for a short while. Run scripts/setup.sh first.
# Tests that need root (loop devices, mounts, trusted xattrs) skip themselves when not root.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# The whole-program tests keep the checkout reachable in their namespaces, but not inside the
# agent's base folder, which they give the agent empty.
. "$root/scripts/lib/namespace.sh"
orvel_check_folders test "checkout=$root" || exit 2
jobs=$(nproc)
status=0

run_suite() {
  local name=$1
  shift
  local dir="$root/build/$name"
  echo "=== $name: configure and build"
  cmake -S "$root" -B "$dir" -G Ninja -DORVEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $name: tests"
  if ! ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900; then
    status=1
    note_failures "$name" "$dir"
  fi
}

# CI keeps only the end of what this prints: the failed tests are listed again at the end.
failures=""
note_failures() {
  local log="$2/Testing/Temporary/LastTestsFailed.log"
  if [ -f "$log" ]; then
    failures+="$1: $(tr '\n' ' ' <"$log")"$'\n'
  else
    failures+="$1: (no list of failed tests)"$'\n'
  fi
}

run_suite release -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Static checks over the release build: formatting, and clang's lock analysis over its compile
# commands (every annotated mutex, see pkg/base/mutex.h); clang 16 takes C++20 lambda captures of
# structured bindings that clang 14 refuses.
echo "=== checks: formatting and thread safety"
if ! cmake --build "$root/build/release" --target check-format; then
  status=1
  failures+="checks: formatting"$'\n'
fi
if ! python3 "$root/scripts/check_thread_safety.py" "$root/build/release" clang++-16; then
  status=1
  failures+="checks: thread safety"$'\n'
fi
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan -DCMAKE_BUILD_TYPE=Debug -DORVEL_SANITIZE=ON -DORVEL_BUILD_BENCHMARKS=OFF
# ThreadSanitizer over the tests labelled "concurrency" (code without gRPC's uninstrumented threads).
echo "=== tsan: configure and build"
cmake -S "$root" -B "$root/build/tsan" -G Ninja -DORVEL_WERROR=ON -DORVEL_TSAN=ON \
  -DORVEL_BUILD_BENCHMARKS=OFF -DORVEL_BUILD_TRAY=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/tsan" -j "$jobs"
echo "=== tsan: tests"
if ! TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$root/build/tsan" -L concurrency -j "$jobs" --output-on-failure --timeout 900; then
  status=1
  note_failures tsan "$root/build/tsan"
fi

# The fuzz programs, each for a short fixed time (scripts/fuzz.sh --long for a run by hand).
if ! "$root/scripts/fuzz.sh"; then
  status=1
  failures+="fuzz: see above"$'\n'
fi

if [ "$status" -ne 0 ]; then
  echo "=== some tests failed"
  printf '%s' "$failures"
fi
exit "$status"
