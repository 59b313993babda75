#!/usr/bin/env bash
# What ssh connection sharing buys a repeated run (not a test; run by hand,
# as root):
#   bench/ssh_multiplex.sh [path/to/orvel]
# Brings up a sandbox cluster (tests/sandbox) of a master and N segment hosts
# with real sshd, one primary on each, and times `orvel cluster status` on the
# master RUNS times with OpenSSH's defaults (a full key exchange for every
# host on every run), then RUNS times with `ControlMaster auto` and
# `ControlPersist` in the administrator's ~/.ssh/config: the first of those
# runs opens the master connections, the later ones reuse them. Prints every
# run's wall time and the CPU time of the tool and its ssh clients, then the
# medians. Knobs: HOSTS (default 100, at most 199), RUNS (default 7).
set -euo pipefail

# shellcheck source=bench/orvel_binary.sh
source "$(dirname "$0")/orvel_binary.sh"
bench_orvel_binary ssh_multiplex.sh "${1:-}"
[ "$(id -u)" -eq 0 ] || { echo "ssh_multiplex.sh: needs root (the sandbox)" >&2; exit 1; }
HOSTS=${HOSTS:-100}
RUNS=${RUNS:-7}

sandbox=$ROOT/tests/sandbox/sandbox
dir=$(mktemp -d /tmp/orvel-multiplex-XXXXXX)
trap '"$sandbox" down "$dir" >/dev/null 2>&1 || true; rmdir "$dir" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM

hosts="mdw $(seq -f 'sdw%.0f' 1 "$HOSTS" | tr '\n' ' ')"
echo "bringing up mdw and $HOSTS segment hosts"
"$sandbox" up "$dir" --hosts "$hosts" --owner-pid $$ >/dev/null
port=$(sed -n 's/^PGPORT=//p' "$dir/env")
{
  echo "1 -1 p $port mdw /data/master"
  for i in $(seq 1 "$HOSTS"); do echo "$((i + 1)) $((i - 1)) p 6000 sdw$i /data/primary$i"; done
} | "$sandbox" layout "$dir" -
# Every stand-in marks its service running, so that status succeeds.
"$sandbox" run "$dir" mdw -- "$bin" cluster start >/dev/null

# One run: wall seconds, then user+system CPU seconds of the tool and every
# child it waited for (the ssh clients; not the sshd on the far side).
one_run() {
  "$sandbox" run "$dir" mdw -- bash -c '
    TIMEFORMAT="%R %U %S"
    { time "$0" cluster status >/dev/null 2>&1; } 2>&1 | awk "{ printf \"%.3f %.3f\n\", \$1, \$2 + \$3 }"' "$bin"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

series() {  # series <label>
  local i out walls=() cpus=()
  for ((i = 1; i <= RUNS; i++)); do
    out=$(one_run)
    printf '%-22s run %d: %s s wall, %s s CPU\n' "$1" "$i" ${out% *} ${out#* }
    walls+=("${out% *}")
    cpus+=("${out#* }")
  done
  printf '%-22s median: %s s wall, %s s CPU (all runs)\n' "$1" \
    "$(printf '%s\n' "${walls[@]}" | median)" "$(printf '%s\n' "${cpus[@]}" | median)"
  if [ "$RUNS" -gt 1 ]; then
    printf '%-22s median: %s s wall, %s s CPU (runs 2..%d)\n' "$1" \
      "$(printf '%s\n' "${walls[@]:1}" | median)" "$(printf '%s\n' "${cpus[@]:1}" | median)" "$RUNS"
  fi
}

echo "orvel cluster status on $HOSTS hosts, $RUNS runs each ($(ssh -V 2>&1 | cut -d, -f1))"
series "OpenSSH defaults"

# Root's home on mdw is the sandbox's hosts/mdw/home.
ssh_dir=$dir/hosts/mdw/home/.ssh
mkdir -p "$ssh_dir"
chmod 0700 "$ssh_dir"
cat >"$ssh_dir/config" <<'EOF'
Host sdw*
    ControlMaster auto
    ControlPath ~/.ssh/cm-%C
    ControlPersist 10m
EOF
series "ControlMaster auto"
echo "master connections open after the runs: $(find "$ssh_dir" -maxdepth 1 -type s -name 'cm-*' | wc -l)"
