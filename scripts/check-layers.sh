#!/usr/bin/env bash
# Fails when an #include points up the dependency order of the subsystems:
#   base <- wire, delta <- store <- filter <- core <- events <- sync <- daemon
# (wire and delta are siblings and may not use each other); server/ and ctl/ may use
# base, wire, delta and store, never the daemon's upper layers.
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
  [server]="base wire delta store"
  [ctl]="base wire delta store"
)
known=" base wire delta store filter core events sync daemon "

status=0
check_dir() {
  local layer=$1 dir=$2
  [ -d "$dir" ] || return 0
  while IFS= read -r hit; do
    local file=${hit%%:*}
    local rest=${hit#*:}
    local line=${rest%%:*}
    local target
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([a-z_]+)\/.*/\1/' <<<"${rest#*:}")
    case "$known" in *" $target "*) ;; *) continue ;; esac
    case " ${allowed[$layer]} " in
      *" $target "*) ;;
      *) echo "check-layers: $file:$line: $layer may not include $target/"; status=1 ;;
    esac
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$dir" \
             --include='*.h' --include='*.cpp' 2>/dev/null)
}

for layer in base wire delta store filter core events sync daemon; do
  check_dir "$layer" "src/$layer"
done
check_dir server server
check_dir ctl ctl
exit $status
