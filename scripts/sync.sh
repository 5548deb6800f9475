#!/usr/bin/env bash
# The quick start: installs what is missing, builds the three programs, and keeps FOLDER in
# sync with a local corvane-server (started and stopped by corvanectl) until Ctrl-C.
#   scripts/sync.sh [FOLDER] [more `corvanectl sync` options, e.g. --view 2]
# Without FOLDER it syncs ~/corvane-sample, a small sample folder it creates on first use.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "sync.sh: building corvane-server, corvane-daemon and corvanectl (first time: a few minutes)"
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
  --target corvane-server corvane-daemon corvanectl >/dev/null

folder=${1:-}
[ $# -gt 0 ] && shift
if [ -z "$folder" ]; then
  folder="$HOME/corvane-sample"
  if [ ! -e "$folder" ]; then
    mkdir -p "$folder/notes"
    printf 'Files dropped into this folder appear on the server within seconds.\n' \
      > "$folder/README.txt"
    printf 'a first note\n' > "$folder/notes/first.txt"
    echo "sync.sh: created the sample folder $folder"
  fi
fi

data=${XDG_DATA_HOME:-$HOME/.local/share}
case "$data" in /*) ;; *) data=$HOME/.local/share ;; esac
set +e
"$build/ctl/corvanectl" sync "$folder" "$@"
rc=$?
set -e
if [ $rc -eq 0 ]; then
  echo "sync.sh: the server's copy stays in $data/corvane/server/root/views/ (view 1 unless --view)"
fi
exit $rc
