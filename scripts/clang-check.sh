#!/usr/bin/env bash
# Clang's thread-safety analysis over the tree: configures and builds every library and the
# three programs (corvane-daemon, corvane-server, corvanectl) with Debian's clang++ into
# build-clang (CLANG_BUILD_DIR), with the project's warnings (-Wall -Wextra) plus
# -Wthread-safety and -Wthread-safety-beta (clang checks the declared order between mutexes,
# ACQUIRED_AFTER / ACQUIRED_BEFORE, only under the latter), all as errors. The analysis only
# reads the code that is compiled, and the locks it checks (GUARDED_BY, REQUIRES,
# ACQUIRED_AFTER, see src/base/thread_annotations.h) live in the libraries, so the test
# programs and benchmarks are left out to keep this cheap; nothing is run.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang comes from Debian with the rest (scripts/install-deps.sh lists it for the fuzz build).
scripts/install-deps.sh

build=${CLANG_BUILD_DIR:-build-clang}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
# -O0: the analysis runs in the front end, so optimising would only cost time.
cmake -S . -B "$build" "${generator[@]}" "${launcher[@]}" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Wthread-safety-beta" -DCMAKE_CXX_FLAGS_DEBUG="-O0" \
  -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF -DCORVANE_FUZZ=OFF -DCORVANE_SANITIZE= \
  -DCORVANE_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
echo "clang-check: libraries and programs build cleanly with -Wthread-safety(-beta) -Werror ($build)"
