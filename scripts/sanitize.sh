#!/usr/bin/env bash
# Sanitizer runs: scripts/sanitize.sh [address|thread|all] [extra ctest arguments...]
#   address  builds into build-asan with AddressSanitizer + UndefinedBehaviorSanitizer and runs
#            the whole suite;
#   thread   builds into build-tsan with ThreadSanitizer and runs the thread-heavy programs
#            (tsan_programs below);
#   all      (the default) both, address first.
# Every report fails the run, including one from a corvane-server the tests started (its stderr
# is not shown by the tests, so every sanitizer writes to a log file that is checked here).
# Build directories can be changed with ASAN_BUILD_DIR / TSAN_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=${1:-all}
[ $# -gt 0 ] && shift
case "$mode" in
  address|thread|all) ;;
  *) echo "usage: $0 [address|thread|all] [ctest arguments...]" >&2; exit 2 ;;
esac

# The test folders whose programs run under ThreadSanitizer: the ones with threads of their own
# or a server process to race with. A folder not (yet) in the tree is skipped; one that is there
# must have its program, or the configure would not have passed.
tsan_programs=(core events server sync daemon e2e)

scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

# Ninja and ccache when they are there (a fresh build directory only: the generator of an
# existing one cannot change).
configure() { # build_dir sanitizer
  local extra=()
  if command -v ccache >/dev/null 2>&1; then
    extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  if [ ! -f "$1/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    extra+=(-G Ninja)
  fi
  cmake -S . -B "$1" "${extra[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BENCH=OFF \
    -DCORVANE_WERROR=ON -DCORVANE_SANITIZE="$2" >/dev/null
}

# Prints how long the phase that started at $1 (seconds since the epoch) took.
took() { # start what
  echo "sanitize: $2 took $(( $(date +%s) - $1 )) s"
}

# Fails when any sanitizer log was written under $1, after printing each.
check_reports() {
  local dir=$1 found=0 f
  for f in "$dir"/*; do
    [ -e "$f" ] || continue
    found=1
    echo "=== sanitizer report: $f"
    cat "$f"
  done
  return "$found"
}

# run_ctest build_dir label_regex_or_empty ctest_args...
run_ctest() {
  local build=$1 labels=$2
  shift 2
  local reports="$root/$build/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  (
    cd "$build"
    export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:log_path=$reports/asan"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp:log_path=$reports/tsan"
    if [ -n "$labels" ]; then
      ctest --output-on-failure -j "$jobs" -L "$labels" "$@"
    else
      ctest --output-on-failure -j "$jobs" "$@"
    fi
  ) || status=$?
  check_reports "$reports" || status=1
  return "$status"
}

run_address() {
  local build=${ASAN_BUILD_DIR:-build-asan}
  echo "sanitize: AddressSanitizer + UndefinedBehaviorSanitizer, whole suite ($build)"
  local t0 status=0
  t0=$(date +%s)
  configure "$build" address
  cmake --build "$build" -j "$jobs"
  took "$t0" "address build"
  t0=$(date +%s)
  run_ctest "$build" "" "$@" || status=1
  took "$t0" "address tests"
  return "$status"
}

run_thread() {
  local build=${TSAN_BUILD_DIR:-build-tsan}
  local targets=() labels=() d
  for d in "${tsan_programs[@]}"; do
    if [ -d "tests/$d" ]; then
      targets+=("${d}_tests")
      labels+=("${d}_tests")
    fi
  done
  echo "sanitize: ThreadSanitizer, ${targets[*]} ($build)"
  local t0 status=0
  t0=$(date +%s)
  configure "$build" thread
  cmake --build "$build" -j "$jobs" --target corvane-server "${targets[@]}"
  took "$t0" "thread build"
  local regex
  regex="^($(IFS='|'; echo "${labels[*]}"))\$"
  t0=$(date +%s)
  run_ctest "$build" "$regex" "$@" || status=1
  took "$t0" "thread tests"
  return "$status"
}

status=0
if [ "$mode" = address ] || [ "$mode" = all ]; then
  run_address "$@" || status=1
fi
if [ "$mode" = thread ] || [ "$mode" = all ]; then
  run_thread "$@" || status=1
fi
exit "$status"
