#!/usr/bin/env bash
# Builds and starts corvane-server on 127.0.0.1 with a storage root of its own.
#   scripts/run-server.sh [ROOT] [extra corvane-server options...]
# On first use it writes ROOT/server.conf and a sessions file holding one fresh login token
# (readable by you only) and prints that token; daemons log in with it.
set -euo pipefail
cd "$(dirname "$0")/.."

root=${1:-$PWD/corvane-root}
shift || true

scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target corvane-server >/dev/null

mkdir -p "$root"
conf="$root/server.conf"
sessions="$root/sessions"
if [ ! -f "$sessions" ]; then
  (umask 077 && openssl rand -hex 16 > "$sessions")
  echo "new login token (in $sessions): $(cat "$sessions")"
fi
if [ ! -f "$conf" ]; then
  printf 'sessions_file = "%s"\nviews = 1\n' "$sessions" > "$conf"
fi
exec "$build/server/corvane-server" --root "$root" --config "$conf" "$@"
