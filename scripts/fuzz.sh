#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang) in their own build directory and runs each for
# SECONDS (default 600) from its seed corpus. Stops at the first finding and says where the
# input that caused it is. See docs/fuzzing.md.
#
#   scripts/fuzz.sh [SECONDS | --smoke] [TARGET...]   run (all targets when none is named)
#   scripts/fuzz.sh --seeds                            rewrite fuzz/corpus/ with fuzz_seeds
#
# --smoke is CI's short run: 15 seconds per target. The seeds are copied into a scratch corpus
# (FUZZ_WORK, default $FUZZ_BUILD_DIR/fuzz-work) so that a run does not litter the tree; findings
# go to FUZZ_WORK/<target>/findings/. FUZZ_BUILD_DIR defaults to build-fuzz (BUILD_DIR, the
# normal build of scripts/test.sh, is not used here).
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(pstream packet filter config signature patch server_conn pull_reply)
seconds=600
seeds=0
targets=()
for arg in "$@"; do
  case "$arg" in
    --smoke) seconds=15 ;;
    --seeds) seeds=1 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    ''|*[!0-9]*)
      if [[ " ${all_targets[*]} " == *" $arg "* ]]; then
        targets+=("$arg")
      else
        echo "fuzz.sh: unknown argument or target '$arg' (targets: ${all_targets[*]})" >&2
        exit 2
      fi
      ;;
    *) seconds=$arg ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

scripts/install-deps.sh
build=${FUZZ_BUILD_DIR:-build-fuzz}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
cmake -S . -B "$build" "${generator[@]}" "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_FUZZ=ON \
  -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF -DCORVANE_WERROR=ON >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc 2>/dev/null || echo 2)"

if [ "$seeds" = 1 ]; then
  "$build/fuzz/fuzz_seeds" fuzz/corpus
  echo "fuzz.sh: seeds written to fuzz/corpus/"
  exit 0
fi

work=${FUZZ_WORK:-$build/fuzz-work}
# The targets write their scratch files under TMPDIR; memory-backed is much faster.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
for t in "${targets[@]}"; do
  corpus="$work/$t/corpus"
  findings="$work/$t/findings"
  mkdir -p "$corpus" "$findings"
  cp -n fuzz/corpus/"$t"/* "$corpus"/
  log="$work/$t/fuzz.log"
  echo "fuzz.sh: $t for ${seconds}s (corpus $corpus, log $log)"
  # Slow units (slow-unit-*) are kept for a look but are no finding: on a loaded machine any
  # input can be slow once. Crashes, leaks, time-outs and memory blow-ups are.
  faults() { find "$findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | wc -l; }
  before=$(faults)
  set +e
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ] || [ "$(faults)" != "$before" ]; then
    tail -n 40 "$log" >&2
    found=$(ls -t "$findings"/{crash,leak,timeout,oom}-* 2>/dev/null | head -1 || true)
    echo "fuzz.sh: $t FOUND A FAULT (exit $rc); the input is ${found:-not saved, see $log}" >&2
    echo "fuzz.sh: replay it with: $build/fuzz/fuzz_$t ${found:-INPUT}" >&2
    exit 1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  size=$(find "$corpus" -type f | wc -l)
  echo "fuzz.sh: $t clean: ${execs:-?} executions, corpus of $size inputs"
done
