#!/usr/bin/env bash
# Fails when an #include points up the dependency order of the subsystems:
#   base <- wire, delta <- store <- filter <- core <- events <- sync <- daemon
# (wire and delta are siblings and may not use each other); server/ and ctl/ may use
# base, wire, delta and store, never the daemon's upper layers nor each other, and nothing
# under src/ may use either of them. Both "..." and <...> includes count. For server/ and ctl/
# the libraries their CMakeLists.txt link are checked too, since a program can reach a layer
# through the linker without naming one of its headers.
set -uo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [base]="base"
  [wire]="base wire"
  [delta]="base delta"
  [store]="base wire delta store"
  [filter]="base wire delta store filter"
  [core]="base wire delta store filter core"
  [events]="base wire delta store filter core events"
  [sync]="base wire delta store filter core events sync"
  [daemon]="base wire delta store filter core events sync daemon"
  [server]="base wire delta store server"
  [ctl]="base wire delta store ctl"
)
known=" base wire delta store filter core events sync daemon server ctl "

status=0
check_dir() {
  local layer=$1 dir=$2
  [ -d "$dir" ] || return 0
  while IFS= read -r hit; do
    local file=${hit%%:*}
    local rest=${hit#*:}
    local line=${rest%%:*}
    local target
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([a-z_]+)\/.*/\1/' \
               <<<"${rest#*:}")
    case "$known" in *" $target "*) ;; *) continue ;; esac
    case " ${allowed[$layer]} " in
      *" $target "*) ;;
      *) echo "check-layers: $file:$line: $layer may not include $target/"; status=1 ;;
    esac
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][a-z_]+/' "$dir" \
             --include='*.h' --include='*.cpp' --include='*.in' 2>/dev/null)
}

# The corvane_* libraries a CMakeLists.txt names (corvane_server_lib counts as server).
check_links() {
  local layer=$1 file=$2 lib
  [ -f "$file" ] || return 0
  for lib in $(grep -oE 'corvane_[a-z]+' "$file" | sort -u); do
    lib=${lib#corvane_}
    case "$known" in *" $lib "*) ;; *) continue ;; esac
    case " ${allowed[$layer]} " in
      *" $lib "*) ;;
      *) echo "check-layers: $file: $layer may not link corvane_$lib"; status=1 ;;
    esac
  done
}

for layer in base wire delta store filter core events sync daemon; do
  check_dir "$layer" "src/$layer"
done
for layer in server ctl; do
  check_dir "$layer" "$layer"
  check_links "$layer" "$layer/CMakeLists.txt"
done
exit $status
