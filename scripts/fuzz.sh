#!/usr/bin/env bash
# Builds the fuzz programs (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build/fuzz and runs each one, starting from its seed corpus in fuzz/corpus/<name>, for a bounded
# time. Fails when any program finds a crash, a sanitizer report, a leak, a time-out or a broken
# check; the input that did it is kept in build/fuzz/artifacts/<name>/.
#
#   scripts/fuzz.sh                 every program for 20 s (the CI budget)
#   scripts/fuzz.sh --long          every program for 30 minutes (a run by hand)
#   scripts/fuzz.sh ini token       only these programs
#   ORVEL_FUZZ_SECONDS=300 scripts/fuzz.sh     any other budget per program
#   ORVEL_FUZZ_JOBS=4 scripts/fuzz.sh          programs run at once (default: half the cores)
#
# What a run discovers is kept in build/fuzz/corpus/<name> and used again by the next run; the
# committed seeds are never changed. Run scripts/setup.sh first (clang and libFuzzer).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds=${ORVEL_FUZZ_SECONDS:-20}
names=()
for arg in "$@"; do
  case "$arg" in
    --long) seconds=${ORVEL_FUZZ_SECONDS:-1800} ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    -*) echo "fuzz: unknown option $arg" >&2; exit 2 ;;
    *) names+=("$arg") ;;
  esac
done
jobs=${ORVEL_FUZZ_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
echo "=== fuzz: configure and build"
cmake -S "$root" -B "$build" -G Ninja -DORVEL_FUZZ=ON -DORVEL_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVEL_BUILD_TESTS=OFF -DORVEL_BUILD_BENCHMARKS=OFF -DORVEL_BUILD_TRAY=OFF "${launcher[@]}" \
  >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_targets

if [ ${#names[@]} -eq 0 ]; then
  for dir in "$root"/fuzz/corpus/*/; do
    names+=("$(basename "$dir")")
  done
fi

run_one() {
  local name=$1
  local program="$build/fuzz/fuzz_$name"
  local seeds="$root/fuzz/corpus/$name"
  local work="$build/corpus/$name"
  local artifacts="$build/artifacts/$name"
  local log="$build/logs/$name.log"
  if [ ! -x "$program" ] || [ ! -d "$seeds" ]; then
    echo "fuzz: no program or seed corpus for $name" >&2
    return 1
  fi
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  # A time-out of 10 s per input: the slowest inputs (RSA signing) take milliseconds.
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "$seeds" >"$log" 2>&1; then
    echo "fuzz: $name passed ($(grep -m1 -o 'number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') inputs in ${seconds}s)"
  else
    echo "fuzz: $name FAILED; the input is in $artifacts, the log in $log:" >&2
    grep -E -A40 'ERROR|check failed|runtime error' "$log" | head -60 >&2 || tail -40 "$log" >&2
    return 1
  fi
}

echo "=== fuzz: ${#names[@]} programs, ${seconds}s each, $jobs at a time"
status=0
running=0
for name in "${names[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done

if [ "$status" -ne 0 ]; then
  echo "=== fuzz: some programs failed"
fi
exit "$status"
