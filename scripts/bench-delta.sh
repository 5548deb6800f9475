#!/usr/bin/env bash
# Runs corvane-delta and rdiff side by side on the same files (256 MiB by default):
# signature of the basis, delta of a copy with 1% scattered edits, delta of an unrelated file
# of the same size (the worst case for the search), and patch (each program applying its own
# delta of the edited copy). The two programs run interleaved, alternating which goes first;
# each figure is the best of ROUNDS runs. Prints throughput in MB/s (10^6 bytes per second of
# input), the ratio ours/rdiff and each program's peak resident memory.
#
# usage: scripts/bench-delta.sh [SIZE_MIB] [ROUNDS]      (BUILD_DIR defaults to build)
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib=${1:-256}
rounds=${2:-3}
build=${BUILD_DIR:-build}

command -v rdiff >/dev/null || { echo "bench-delta: rdiff is not installed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench-delta: /usr/bin/time is needed for memory figures" >&2; exit 1; }
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target corvane-delta delta_bench_files >/dev/null
ours="$build/src/delta/corvane-delta"

work=$(mktemp -d /tmp/corvane-bench-delta.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$build/bench/delta/delta_bench_files" "$work" "$size_mib"
bytes=$(stat -c %s "$work/basis")
rd=(rdiff --force)
rdsig=(-R rollsum --hash=md4 -b 2048 -S 8)

declare -A best mem
# run NAME CMD...: runs CMD once, keeps the shortest wall time and the largest peak RSS.
run() {
  local name=$1; shift
  local start end t kb
  start=$EPOCHREALTIME
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
  end=$EPOCHREALTIME
  t=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }')
  kb=$(tail -n 1 "$work/rss")
  if [ -z "${best[$name]:-}" ] || awk -v a="$t" -v b="${best[$name]}" 'BEGIN { exit !(a < b) }'; then
    best[$name]=$t
  fi
  if [ -z "${mem[$name]:-}" ] || [ "$kb" -gt "${mem[$name]}" ]; then
    mem[$name]=$kb
  fi
}

# Reference deltas for the patch step, and a correctness check of both outputs.
"$ours" signature "$work/basis" "$work/ours.sig"
"${rd[@]}" "${rdsig[@]}" signature "$work/basis" "$work/rdiff.sig"
cmp -s "$work/ours.sig" "$work/rdiff.sig" || { echo "bench-delta: signatures differ" >&2; exit 1; }
"$ours" delta "$work/ours.sig" "$work/edited" "$work/ours.delta"
"${rd[@]}" delta "$work/rdiff.sig" "$work/edited" "$work/rdiff.delta"

pair() {  # pair NAME OURS-ARGS... -- RDIFF-ARGS...
  local name=$1; shift
  local -a a=() b=()
  while [ "$1" != "--" ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  if [ $((round % 2)) -eq 0 ]; then
    run "$name/ours" "$ours" "${a[@]}"; run "$name/rdiff" "${rd[@]}" "${b[@]}"
  else
    run "$name/rdiff" "${rd[@]}" "${b[@]}"; run "$name/ours" "$ours" "${a[@]}"
  fi
}

for round in $(seq 1 "$rounds"); do
  pair signature signature "$work/basis" "$work/o.sig" -- "${rdsig[@]}" signature "$work/basis" "$work/r.sig"
  pair "delta 1%" delta "$work/ours.sig" "$work/edited" "$work/o.d" -- delta "$work/rdiff.sig" "$work/edited" "$work/r.d"
  pair "delta unrelated" delta "$work/ours.sig" "$work/unrelated" "$work/o.u" -- delta "$work/rdiff.sig" "$work/unrelated" "$work/r.u"
  pair patch patch "$work/basis" "$work/ours.delta" "$work/o.p" -- patch "$work/basis" "$work/rdiff.delta" "$work/r.p"
done
cmp -s "$work/o.p" "$work/edited" && cmp -s "$work/r.p" "$work/edited" || { echo "bench-delta: patch output differs" >&2; exit 1; }

printf '%s MiB, best of %s rounds, load average %s\n' "$size_mib" "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-16s %12s %12s %8s %12s %12s\n' operation "ours MB/s" "rdiff MB/s" ratio "ours peak" "rdiff peak"
for name in signature "delta 1%" "delta unrelated" patch; do
  awk -v n="$name" -v by="$bytes" -v to="${best[$name/ours]}" -v tr="${best[$name/rdiff]}" \
      -v mo="${mem[$name/ours]}" -v mr="${mem[$name/rdiff]}" 'BEGIN {
    printf "%-16s %12.0f %12.0f %7.2fx %9.1f MiB %9.1f MiB\n", n, by / to / 1e6, by / tr / 1e6,
           tr / to, mo / 1024, mr / 1024 }'
done
