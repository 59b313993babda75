#!/usr/bin/env bash
# Start spread under load (not a test; ./dev bench runs it after a release
# build):
#   bench/spread.sh [path/to/orvel]
# When does the last host's ssh start, counted from the moment the tool is
# started? `orvel cluster status` against a bash loop of `ssh ... &`
#   for h in $hosts; do ssh -o StrictHostKeyChecking=accept-new $USER@$h CMD & done; wait
# on a busy machine: one busy loop per core at nice 19, started before the
# measured runs and stopped by pid after them. Every ssh records the moment
# it starts (bench/fanout/start_record.h, wall-clock ns), and measure
# --realtime the moment just before it forks the tool or the loop and the
# moment that exits; per run: the first start, the last start and the end,
# in ms after that first moment.
#
# Two settings:
# - stand-in: the simulated hosts of bench/fanout.sh (a static stand-in ssh
#   first on PATH runs the command here; each host sleeps 0.5 s and prints
#   one line), with the layout from the PostgreSQL fixture, at SIZES hosts.
# - sandbox (root only): tests/sandbox/sandbox with SANDBOX_HOSTS segment
#   hosts, each a network namespace with a real sshd, and the real OpenSSH
#   client behind a static wrapper first on PATH that records its start and
#   becomes ssh; the tool and the loop run inside the master's namespace.
#   Each host's control program sleeps 0.5 s and prints one line.
# Runs alternate which of the two goes first; each size and setting gets one
# unrecorded warm-up of each.
#
# A full run (SPREAD_RUNS, SPREAD_SIZES, SANDBOX_HOSTS, LOAD and LOAD_MODE
# at their defaults, as root) writes bench/spread.md and
# bench/raw/spread-<time>.tsv; any other run is partial and writes
# bench/raw/partial-spread-<time>.md and .tsv instead (ignored by git), and
# says where.
# Environment knobs (named apart from bench/fanout.sh's, as ./dev bench runs
# both): SPREAD_RUNS (default 9), SPREAD_SIZES (stand-in hosts, default
# "100 1000"; empty leaves them out), SANDBOX_HOSTS (default 100, at most 199;
# 0 leaves the sandbox out), LOAD (busy loops, default one per core; 0 for an
# idle machine), LOAD_MODE (sessions or shared, see start_load), SPREAD_LIMIT
# (seconds per run before it is killed, default 120), BENCH_TMP (default
# /dev/shm).
set -euo pipefail

# shellcheck source=bench/orvel_binary.sh
source "$(dirname "$0")/orvel_binary.sh"
bench_orvel_binary spread.sh "${1:-}"

DEFAULT_RUNS=9
DEFAULT_SIZES="100 1000"
DEFAULT_SANDBOX_HOSTS=100
DEFAULT_LOAD=$(nproc)
RUNS=${SPREAD_RUNS:-$DEFAULT_RUNS}
SIZES=${SPREAD_SIZES-$DEFAULT_SIZES}
SANDBOX_HOSTS=${SANDBOX_HOSTS:-$DEFAULT_SANDBOX_HOSTS}
LOAD=${LOAD:-$DEFAULT_LOAD}
LIMIT=${SPREAD_LIMIT:-120}
LOAD_MODE=${LOAD_MODE:-sessions}
case $LOAD_MODE in sessions | shared) ;; *) echo "spread.sh: LOAD_MODE is sessions or shared" >&2; exit 2 ;; esac
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || { echo "spread.sh: SPREAD_RUNS wants a positive number" >&2; exit 2; }
for n in $SIZES; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "spread.sh: SPREAD_SIZES wants positive numbers, not $n" >&2; exit 2; }
done
if ! [[ $SANDBOX_HOSTS =~ ^[0-9]+$ ]] || [ "$SANDBOX_HOSTS" -gt 199 ]; then
  echo "spread.sh: SANDBOX_HOSTS wants 0 to 199 (the sandbox holds 200 hosts with the master)" >&2
  exit 2
fi
[[ $LOAD =~ ^[0-9]+$ ]] || { echo "spread.sh: LOAD wants a number of busy loops" >&2; exit 2; }
if [ "$SANDBOX_HOSTS" -gt 0 ] && [ "$(id -u)" -ne 0 ]; then
  echo "spread.sh: the sandbox needs root; running the stand-in setting only"
  SANDBOX_HOSTS=0
fi
words() { local w; read -r -a w <<<"$1"; echo "${w[*]}"; }
full=0
if [ "$RUNS" = "$DEFAULT_RUNS" ] && [ "$(words "$SIZES")" = "$DEFAULT_SIZES" ] &&
  [ "$SANDBOX_HOSTS" = "$DEFAULT_SANDBOX_HOSTS" ] && [ "$LOAD" = "$DEFAULT_LOAD" ] && [ "$LOAD_MODE" = sessions ]; then
  full=1
fi
command -v cc >/dev/null || { echo "spread.sh: cc is missing" >&2; exit 2; }
real_ssh=$(command -v ssh) || { echo "spread.sh: ssh is missing (openssh-client)" >&2; exit 2; }

base=${BENCH_TMP:-/dev/shm}
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/orvel-spread.XXXXXX")
chmod 0755 "$work"  # the fixture's server user must reach its directory
# shellcheck source=bench/standin_cluster.sh
source "$ROOT/bench/standin_cluster.sh"
load_pids=()
sandbox_up=0
stop_load() {
  local p
  for p in "${load_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${load_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  load_pids=()
}
cleanup() {
  stop_load
  standin_cluster_stop
  if [ "$sandbox_up" = 1 ]; then "$ROOT/tests/sandbox/sandbox" down "$work/sandbox" >/dev/null || true; fi
  standin_limits_restore
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

largest=$SANDBOX_HOSTS
for n in $SIZES; do [ "$n" -le "$largest" ] || largest=$n; done
standin_limits "$largest"

echo "spread: building the stand-ins in $work"
tools=$work/tools
mkdir -p "$tools" "$work/path-standin" "$work/path-real" "$work/home-sleep/bin" "$work/user"
ccflags=(-O2 -Wall -Wextra -Werror -static)
cc "${ccflags[@]}" -DBENCH_RECORD_START -o "$work/path-standin/ssh" bench/fanout/standin_ssh.c
cc "${ccflags[@]}" -DBENCH_REAL_SSH="\"$real_ssh\"" -o "$work/path-real/ssh" bench/fanout/stamp_ssh.c
cc "${ccflags[@]}" -o "$tools/measure" bench/fanout/measure.c
cc "${ccflags[@]}" -DBENCH_SLEEP -o "$work/home-sleep/bin/orvel" bench/fanout/host_program.c
readonly HOST_LINE="ORVEL server is running"
user=$(id -un)
stamps=$work/starts
out=$work/out
err=$work/err

# The loop, as an administrator would type it; the hosts file is read first.
# shellcheck disable=SC2016
readonly LOOP='hosts=$(<"$1")
for h in $hosts; do ssh -o StrictHostKeyChecking=accept-new "$2@$h" "$3" & done
wait'

# spread_figures <setting> <N> <tool> <run> <measure line> <ok 0|1> <load>:
# one raw line from measure's figures and the recorded starts (first and
# last start and end in ms after measure's fork; how many ssh started) and
# the load average before the run.
spread_figures() {
  local setting=$1 n=$2 tool=$3 run=$4 line=$5 ok=$6 load=$7 start_ns end_ns status
  start_ns=$(sed -n 's/.* start_ns=\([0-9]*\).*/\1/p' <<<"$line")
  end_ns=$(sed -n 's/.* end_ns=\([0-9]*\).*/\1/p' <<<"$line")
  status=$(sed -n 's/.* status=\([0-9]*\).*/\1/p' <<<"$line")
  if [ -z "$start_ns" ] || [ -z "$end_ns" ]; then  # measure itself failed
    printf '%s\t%s\t%s\t%s\t-\t-\t-\t0\t-\t0\t%s\n' "$setting" "$n" "$tool" "$run" "$load"
    return
  fi
  sort -n "$stamps" | awk -v s="$start_ns" -v e="$end_ns" -v pre="$setting	$n	$tool	$run" \
    -v status="$status" -v ok="$ok" -v load="$load" '
      NR == 1 { first = $1 } { last = $1; c++ }
      END {
        if (!c) { first = s; last = s }
        printf "%s\t%.1f\t%.1f\t%.1f\t%d\t%s\t%s\t%s\n", pre, (first - s) / 1e6, (last - s) / 1e6, (e - s) / 1e6, c, status, ok, load
      }'
}

# runs <setting> <N> <run function>: the warm-up and the measured runs of
# both, alternating which goes first; each raw line goes to $raw.
runs() {
  local setting=$1 n=$2 fn=$3 r tool line order
  for tool in orvel loop; do "$fn" "$n" "$tool" 0 >/dev/null; done
  for ((r = 1; r <= RUNS; r++)); do
    order="orvel loop"
    if [ $((r % 2)) = 0 ]; then order="loop orvel"; fi
    for tool in $order; do
      line=$("$fn" "$n" "$tool" "$r")
      echo "$line" >>"$raw"
      printf 'spread: %-8s N=%-5s %-5s run %d: %s\n' "$setting" "$n" "$tool" "$r" \
        "$(awk -F'\t' '{ printf "first %s ms, last %s ms, end %s ms, %s started, status %s, ok %s", $5, $6, $7, $8, $9, $10 }' <<<"$line")"
    done
  done
}

# standin_run <N> <tool> <run>: one measured run on the stand-in hosts;
# prints its raw line.
standin_run() {
  local n=$1 tool=$2 r=$3 line ok=0 load
  : >"$stamps"
  load=$(cut -d' ' -f1 /proc/loadavg)
  if [ "$tool" = orvel ]; then
    line=$(in_private_home env PATH="$work/path-standin:$PATH" BENCH_START_LOG="$stamps" HOME="$work/user" \
      PGHOST="$PGSERVER_HOST" PGPORT="$PGSERVER_PORT" PGUSER="$PGSERVER_SUPERUSER" ORVEL_HOME="$work/home-sleep" \
      "$tools/measure" --realtime "$LIMIT" "$out" "$err" "$bin" cluster status)
    grep -q "^ORVEL is running on $n out of $n host" "$out" && ok=1
  else
    line=$(in_private_home env PATH="$work/path-standin:$PATH" BENCH_START_LOG="$stamps" \
      "$tools/measure" --realtime "$LIMIT" "$out" "$err" bash -c "$LOOP" loop "$work/hosts" "$user" \
      "$work/home-sleep/bin/orvel status")
    [ "$(grep -c "^$HOST_LINE\$" "$out")" = "$n" ] && ok=1
  fi
  spread_figures standin "$n" "$tool" "$r" "$line" "$ok" "$load"
}

sandbox() { "$ROOT/tests/sandbox/sandbox" "$@"; }

# sandbox_run <N> <tool> <run>: the same over the sandbox's real ssh, inside
# its master.
sandbox_run() {
  local n=$1 tool=$2 r=$3 line ok=0 load
  : >"$stamps"
  load=$(cut -d' ' -f1 /proc/loadavg)
  if [ "$tool" = orvel ]; then
    line=$(sandbox run "$work/sandbox" mdw --env PATH="$work/path-real:$PATH" --env BENCH_START_LOG="$stamps" -- \
      "$tools/measure" --realtime "$LIMIT" "$out" "$err" "$bin" cluster status)
    grep -q "^ORVEL is running on $n out of $n host" "$out" && ok=1
  else
    line=$(sandbox run "$work/sandbox" mdw --env PATH="$work/path-real:$PATH" --env BENCH_START_LOG="$stamps" -- \
      "$tools/measure" --realtime "$LIMIT" "$out" "$err" bash -c "$LOOP" loop "$work/sandbox-hosts" root \
      "$work/sandbox/orvel_home/bin/orvel status")
    [ "$(grep -c "^$HOST_LINE\$" "$out")" = "$n" ] && ok=1
  fi
  spread_figures sandbox "$n" "$tool" "$r" "$line" "$ok" "$load"
}

# The busy loops. The kernel's scheduler may group tasks by session
# (kernel.sched_autogroup_enabled): loops that share the script's session
# would count as one task against every other session, which each ssh the
# tool starts in a session of its own would barely notice. So by default
# (LOAD_MODE=sessions) every loop is a session of its own, niced as a group
# too (/proc/<pid>/autogroup), like the niced work of other users;
# LOAD_MODE=shared keeps them in the script's session.
start_load() {
  local i
  for ((i = 0; i < LOAD; i++)); do
    if [ "$LOAD_MODE" = shared ]; then
      nice -n 19 bash -c 'while :; do :; done' &
    else
      # Not a group leader (no job control here), so setsid does not fork
      # and $! stays the loop's pid through the execs.
      setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null; exec nice -n 19 bash -c "while :; do :; done"' \
        </dev/null >/dev/null 2>&1 &
    fi
    load_pids+=($!)
  done
  # Let the load average climb a little, so each run's load1 says "busy".
  sleep 2
}

if [ "$SANDBOX_HOSTS" -gt 0 ]; then
  echo "spread: bringing up a sandbox of $SANDBOX_HOSTS segment hosts"
  hosts="mdw"
  for ((i = 1; i <= SANDBOX_HOSTS; i++)); do hosts+=" sdw$i"; done
  sandbox_up=1
  sandbox up "$work/sandbox" --hosts "$hosts" --owner-pid $$ >/dev/null
  port=$(sandbox psql "$work/sandbox" -Atc 'SHOW port')
  {
    echo "1 -1 p $port mdw /data/master/mzseg-1"
    for ((i = 1; i <= SANDBOX_HOSTS; i++)); do echo "$((i + 1)) $((i - 1)) p 6000 sdw$i /data/primary/mzseg$((i - 1))"; done
  } | sandbox layout "$work/sandbox" -
  seq -f 'sdw%.0f' 1 "$SANDBOX_HOSTS" >"$work/sandbox-hosts"
  for ((i = 1; i <= SANDBOX_HOSTS; i++)); do
    sandbox behave "$work/sandbox" "sdw$i" --sleep 0.5 --stdout "$HOST_LINE"$'\n'
  done
fi
if [ -n "$SIZES" ]; then
  echo "spread: starting the PostgreSQL fixture"
  standin_cluster_start
fi

mkdir -p bench/raw
stamp=$(date -u +%Y%m%dT%H%M%SZ)
if [ "$full" = 1 ]; then
  raw=bench/raw/spread-$stamp.tsv
  table=bench/spread.md
else
  raw=bench/raw/partial-spread-$stamp.tsv
  table=bench/raw/partial-spread-$stamp.md
  echo "spread: a partial run (not the default SPREAD_RUNS, SPREAD_SIZES, SANDBOX_HOSTS, LOAD and LOAD_MODE, or not root): bench/spread.md is kept; this run writes $table"
fi
printf 'setting\thosts\ttool\trun\tfirst_ms\tlast_ms\tend_ms\tstarted\tstatus\tok\tload1\n' >"$raw"

echo "spread: $LOAD busy loops at nice 19 ($LOAD_MODE)"
start_load
started=$(date +%s)
for n in $SIZES; do
  standin_layout "$n"
  runs standin "$n" standin_run
done
if [ "$SANDBOX_HOSTS" -gt 0 ]; then runs sandbox "$SANDBOX_HOSTS" sandbox_run; fi
elapsed=$(($(date +%s) - started))
stop_load

SPREAD_RUNS=$RUNS LOAD=$LOAD LOAD_MODE=$LOAD_MODE bench/spread_table.sh "$raw" "$bin" "$elapsed" >"$table.new"
mv "$table.new" "$table"
cat "$table"
echo "spread: wrote $table (raw figures: $raw)"
