#!/usr/bin/env bash
# Builds and runs every test three ways (g++; clang with AddressSanitizer and
# UndefinedBehaviorSanitizer; clang with ThreadSanitizer), then runs each
# fuzzer for a bounded time. Any failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${TESSARY_FUZZ_SECONDS:-60}
# Tests that drive the real language servers fail instead of skipping here.
export TESSARY_REQUIRE_REAL_LSP=1
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

failed=()
passed=()
tests_passed=0
tests_failed=0

# Adds one ctest summary ("N% tests passed, F tests failed out of T") to the
# totals; a run that stopped before its summary counts as one failure.
count_ctest() {
  local line f t
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1 || true)
  if [[ -z "$line" ]]; then tests_failed=$((tests_failed + 1)); return; fi
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  tests_passed=$((tests_passed + t - f))
  tests_failed=$((tests_failed + f))
}

run_config() {
  local name=$1; shift
  local dir=$root/build/test-$name
  echo "=== $name: configure and build"
  if ! cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; failed+=("$name (configure)"); return
  fi
  if ! ninja -C "$dir" -j "$jobs"; then
    failed+=("$name (build)"); return
  fi
  echo "=== $name: tests"
  local rc=0
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600) 2>&1 | tee "$dir.ctest.log" || rc=$?
  count_ctest "$dir.ctest.log"
  if ((rc == 0)); then passed+=("$name"); else failed+=("$name (tests)"); fi
}

mkdir -p build
run_config gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++
run_config asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DTESSARY_SANITIZE=address
run_config tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DTESSARY_SANITIZE=thread

echo "=== fuzz: build"
fuzz_dir=$root/build/fuzz
if cmake -S "$root" -B "$fuzz_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
     -DTESSARY_FUZZ=ON -DTESSARY_TESTS=OFF >"$fuzz_dir.configure.log" 2>&1 \
   && ninja -C "$fuzz_dir" -j "$jobs"; then
  for list in "$fuzz_dir"/fuzzers/*.txt; do
    [[ -e "$list" ]] || continue
    f=$(sed -n 1p "$list"); seeds=$(sed -n 2p "$list")
    name=$(basename "$f")
    work=$root/build/fuzz-corpus/$name
    mkdir -p "$work"
    echo "=== fuzz: $name for ${fuzz_seconds}s"
    if "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=4096 -print_final_stats=1 \
         "$work" ${seeds:+"$seeds"} >"$work.log" 2>&1; then
      passed+=("fuzz $name"); tests_passed=$((tests_passed + 1))
    else
      tail -50 "$work.log"; failed+=("fuzz $name"); tests_failed=$((tests_failed + 1))
    fi
  done
else
  tail -20 "$fuzz_dir.configure.log" 2>/dev/null || true
  failed+=("fuzz (build)"); tests_failed=$((tests_failed + 1))
fi

echo
echo "runs passed: ${passed[*]:-none}"
((${#failed[@]})) && echo "runs FAILED: ${failed[*]}"
# Tests of all three builds plus one per fuzzer run.
echo "$tests_passed passed, $tests_failed failed"
((${#failed[@]} == 0 && tests_failed == 0))
