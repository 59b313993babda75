#!/usr/bin/env bash
# Fan-out comparison (not a test; ./dev bench runs it after a release build):
#   bench/fanout.sh [path/to/orvel]
# `orvel cluster status` against pdsh -R exec, clush and parallel-ssh, each
# with its fan-out set to the number of hosts N, and against a floor program
# that posix_spawns every stand-in at once from one thread and reads the pipes.
# The hosts are simulated on this machine: a stand-in `ssh` (bench/fanout/
# standin_ssh.c, static) first on PATH runs the command text locally, and
# $ORVEL_HOME/bin/orvel is a static program that sleeps 0.5 s and prints one
# line, or writes 100 KiB. The layout (the master alone on mdw, one primary
# on each of sdw1..sdwN) is served by the PostgreSQL fixture
# (tests/fixtures/pgserver); see bench/standin_cluster.sh. Runs alternate the
# tools' order.
#
# A full run (RUNS, SIZES, CASES, TOOLS and WRITE_MAX_HOSTS at their
# defaults) writes bench/results.md (the table, with the start-up figures of
# bench/startup.sh for the same binary), bench/raw/fanout-<time>.tsv (every
# run's figures; bench/raw/fanout-latest.tsv points at the last full run) and
# bench/raw/startup-<time>.txt. Any other run is partial: it leaves those
# alone and writes bench/raw/partial-<time>.md with its own .tsv and
# start-up figures beside it (ignored by git), and prints where.
# Environment knobs: RUNS (default 5), SIZES (default "10 100 1000 5000
# 10000"), CASES (default "sleep write"), WRITE_MAX_HOSTS (the write case only
# up to this many hosts, default 5000: at 10,000 it keeps 1 GB in each tool),
# TOOLS (default "orvel floor pdsh clush pssh"), LIMIT (seconds per run before
# it is killed, default 300), WARMUP_MAX_HOSTS (sizes up to this get an
# unrecorded warm-up run, default 100), BUDGET (once the runs have taken this
# many seconds, the peers' remaining runs are skipped and the table shows how
# many each row has; orvel and the floor always run; default 3600), BENCH_TMP
# (where the hosts, the server and the tools' output live; default /dev/shm),
# STARTUP_RUNS (bench/startup.sh's runs, default 500).
# As root every tool runs with a private home directory (so the tool's log of
# the day is the run's own), and kernel.pid_max is raised for the run when
# the largest size needs it.
set -euo pipefail

# shellcheck source=bench/orvel_binary.sh
source "$(dirname "$0")/orvel_binary.sh"
bench_orvel_binary fanout.sh "${1:-}"

DEFAULT_RUNS=5
DEFAULT_SIZES="10 100 1000 5000 10000"
DEFAULT_CASES="sleep write"
DEFAULT_TOOLS="orvel floor pdsh clush pssh"
DEFAULT_WRITE_MAX_HOSTS=5000
RUNS=${RUNS:-$DEFAULT_RUNS}
SIZES=${SIZES:-$DEFAULT_SIZES}
CASES=${CASES:-$DEFAULT_CASES}
TOOLS=${TOOLS:-$DEFAULT_TOOLS}
WRITE_MAX_HOSTS=${WRITE_MAX_HOSTS:-$DEFAULT_WRITE_MAX_HOSTS}
LIMIT=${LIMIT:-300}
BUDGET=${BUDGET:-3600}
# Words compared as words: SIZES="10  100" is still the list 10 100.
words() { local w; read -r -a w <<<"$1"; echo "${w[*]}"; }
full=0
if [ "$RUNS" = "$DEFAULT_RUNS" ] && [ "$(words "$SIZES")" = "$DEFAULT_SIZES" ] && [ "$(words "$CASES")" = "$DEFAULT_CASES" ] &&
  [ "$(words "$TOOLS")" = "$DEFAULT_TOOLS" ] && [ "$WRITE_MAX_HOSTS" = "$DEFAULT_WRITE_MAX_HOSTS" ]; then
  full=1
fi
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || { echo "fanout.sh: RUNS wants a positive number" >&2; exit 2; }
for n in $SIZES; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "fanout.sh: SIZES wants positive numbers, not $n" >&2; exit 2; }
done
for case in $CASES; do
  case $case in sleep | write) ;; *) echo "fanout.sh: unknown case $case (sleep, write)" >&2; exit 2 ;; esac
done
for t in $TOOLS; do
  case $t in
    orvel | floor) ;;
    pdsh) command -v pdsh >/dev/null || { echo "fanout.sh: pdsh is missing (apt-get install pdsh)" >&2; exit 2; } ;;
    clush) command -v clush >/dev/null || { echo "fanout.sh: clush is missing (apt-get install clustershell)" >&2; exit 2; } ;;
    pssh) command -v parallel-ssh >/dev/null || { echo "fanout.sh: parallel-ssh is missing (apt-get install pssh)" >&2; exit 2; } ;;
    *) echo "fanout.sh: unknown tool $t" >&2; exit 2 ;;
  esac
done
command -v cc >/dev/null || { echo "fanout.sh: cc is missing" >&2; exit 2; }

base=${BENCH_TMP:-/dev/shm}
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/orvel-bench.XXXXXX")
chmod 0755 "$work"  # the fixture's server user must reach its directory
# shellcheck source=bench/standin_cluster.sh
source "$ROOT/bench/standin_cluster.sh"
cleanup() {
  standin_cluster_stop
  standin_limits_restore
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Every tool gets the same limits, set here for the largest size.
largest=0
for n in $SIZES; do [ "$n" -le "$largest" ] || largest=$n; done
standin_limits "$largest"

echo "fanout: building the stand-ins in $work"
tools=$work/tools
mkdir -p "$tools" "$work/path" "$work/home-sleep/bin" "$work/home-write/bin" "$work/user"
ccflags=(-O2 -Wall -Wextra -Werror -static)
cc "${ccflags[@]}" -o "$work/path/ssh" bench/fanout/standin_ssh.c
cc "${ccflags[@]}" -o "$tools/floor" bench/fanout/floor.c
cc "${ccflags[@]}" -o "$tools/measure" bench/fanout/measure.c
cc "${ccflags[@]}" -DBENCH_SLEEP -o "$work/home-sleep/bin/orvel" bench/fanout/host_program.c
cc "${ccflags[@]}" -DBENCH_WRITE -o "$work/home-write/bin/orvel" bench/fanout/host_program.c
# What each host writes (bytes and lines), to check every tool's output.
declare -A BYTES=([sleep]=24 [write]=102400) LINES=([sleep]=1 [write]=1024)

echo "fanout: starting the PostgreSQL fixture"
standin_cluster_start

user=$(id -un)
export PATH=$work/path:$PATH
hash -r
[ "$(command -v ssh)" = "$work/path/ssh" ] || { echo "fanout.sh: the stand-in is not first on PATH" >&2; exit 2; }

# run_tool <tool> <N> <case>: one measured run; prints the figures line with
# the failures appended.
run_tool() {
  local tool=$1 n=$2 case=$3 home=$work/home-$3 out=$work/out err=$work/err figures failed
  local text="$home/bin/orvel status"
  case $tool in
    orvel)
      figures=$(in_private_home env HOME="$work/user" PGHOST="$PGSERVER_HOST" PGPORT="$PGSERVER_PORT" \
        PGUSER="$PGSERVER_SUPERUSER" ORVEL_HOME="$home" "$tools/measure" "$LIMIT" "$out" "$err" "$bin" cluster status)
      failed=$(awk -v n="$n" '
        /^ORVEL is running on [0-9]+ out of [0-9]+ host/ { ok = $5; total = $8 }
        END { if (total != n) print n; else print n - ok }' "$out")
      ;;
    floor)
      figures=$(in_private_home "$tools/measure" "$LIMIT" "$out" "$err" "$tools/floor" "$work/hosts" "$user" "$text" "${BYTES[$case]}")
      failed=$(awk -v n="$n" '/^floor: / { f = $4; t = $2 } END { if (t != n) print n; else print f }' "$out")
      ;;
    pdsh)
      figures=$(in_private_home "$tools/measure" "$LIMIT" "$out" "$err" pdsh -R exec -f "$n" -w "^$work/hosts" \
        ssh -o StrictHostKeyChecking=accept-new %u@%h "$text")
      failed=$(count_prefixed "$n" "${LINES[$case]}" "$out")
      ;;
    clush)
      # clush caps its own descriptors (fd_max in clush.conf) below the limit.
      figures=$(in_private_home "$tools/measure" "$LIMIT" "$out" "$err" clush -f "$n" -w "sdw[1-$n]" -l "$user" \
        -O fd_max="$(ulimit -n)" -o "-oStrictHostKeyChecking=accept-new" "$text")
      failed=$(count_prefixed "$n" "${LINES[$case]}" "$out")
      ;;
    pssh)
      figures=$(in_private_home "$tools/measure" "$LIMIT" "$out" "$err" parallel-ssh -p "$n" -t 0 -i -h "$work/hosts" -l "$user" \
        -O StrictHostKeyChecking=accept-new "$text")
      failed=$(awk -v n="$n" '/^\[[0-9]+\] [0-9:]+ \[SUCCESS\] / { ok++ } END { print n - ok }' "$out")
      ;;
  esac
  if [ "$failed" != 0 ] && [ -n "${failure_log:-}" ]; then
    # The first lines of what the tool said, for the record.
    { echo "== N=$n $case $tool: $figures failed=$failed"; echo "-- stdout"; head -c 2000 "$out"; echo; echo "-- stderr"; head -c 2000 "$err"; echo; } >>"$failure_log"
  fi
  echo "$figures failed=$failed"
}

# count_prefixed <N> <lines per host> <file>: hosts that did not deliver
# exactly their lines as "host: line".
count_prefixed() {
  awk -v n="$1" -v want="$2" '
    { i = index($0, ": "); if (i > 0) c[substr($0, 1, i - 1)]++ }
    END { ok = 0; for (h in c) if (c[h] == want) ok++; print n - ok }' "$3"
}

mkdir -p bench/raw
stamp=$(date -u +%Y%m%dT%H%M%SZ)
# A full run replaces the committed table; a partial one writes beside it.
if [ "$full" = 1 ]; then
  startup=bench/raw/startup-$stamp.txt
  raw=bench/raw/fanout-$stamp.tsv
  failure_log=bench/raw/failures-$stamp.txt
  table=bench/results.md
else
  startup=bench/raw/partial-$stamp-startup.txt
  raw=bench/raw/partial-$stamp.tsv
  failure_log=bench/raw/partial-$stamp-failures.txt
  table=bench/raw/partial-$stamp.md
  echo "fanout: a partial run (not the default RUNS, SIZES, CASES, TOOLS and WRITE_MAX_HOSTS): bench/results.md is kept; this run writes $table"
fi
# Start-up of the same binary first (bench/startup.sh), kept with the table.
if command -v hyperfine >/dev/null; then
  "$ROOT/bench/startup.sh" "$bin" "${STARTUP_RUNS:-500}" | tee "$startup"
else
  echo "hyperfine is missing: no start-up figures" | tee "$startup"
fi
# load1: the machine's one-minute load average just before the run (other
# users' work shows there).
printf 'hosts\tcase\ttool\trun\twall_s\town_cpu_s\tall_cpu_s\town_peak_kib\ttree_peak_kib\tstatus\tfailed\tload1\n' >"$raw"
read -r -a tool_list <<<"$TOOLS"
started=$(date +%s)
for n in $SIZES; do
  standin_layout "$n"
  for case in $CASES; do
    if [ "$case" = write ] && [ "$n" -gt "$WRITE_MAX_HOSTS" ]; then continue; fi
    # A warm-up of each tool, not recorded (caches, the server's first query
    # of a layout); skipped where one run is long, to bound the whole.
    if [ "$n" -le "${WARMUP_MAX_HOSTS:-100}" ]; then
      for tool in "${tool_list[@]}"; do run_tool "$tool" "$n" "$case" >/dev/null; done
    fi
    for ((r = 1; r <= RUNS; r++)); do
      # Alternate the order: run r starts with the r-th tool.
      for ((k = 0; k < ${#tool_list[@]}; k++)); do
        tool=${tool_list[$(((k + r - 1) % ${#tool_list[@]}))]}
        if [ "$tool" != orvel ] && [ "$tool" != floor ] && [ $(($(date +%s) - started)) -gt "$BUDGET" ]; then
          printf 'fanout: N=%-5s %-5s %-5s run %d: skipped, past the budget of %d s\n' "$n" "$case" "$tool" "$r" "$BUDGET"
          continue
        fi
        load=$(cut -d' ' -f1 /proc/loadavg)
        line=$(run_tool "$tool" "$n" "$case")
        # key=value pairs into tab-separated columns.
        vals=$(tr ' ' '\n' <<<"$line" | cut -d= -f2 | paste -sd '\t')
        printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$case" "$tool" "$r" "$vals" "$load" >>"$raw"
        printf 'fanout: N=%-5s %-5s %-5s run %d: %s load=%s\n' "$n" "$case" "$tool" "$r" "$line" "$load"
      done
    done
  done
done
if [ "$full" = 1 ]; then ln -sf "$(basename "$raw")" bench/raw/fanout-latest.tsv; fi
elapsed=$(( $(date +%s) - started ))
echo "fanout: all runs took $elapsed s; raw figures in $raw"

# The table: medians per (N, case, tool), ratios of each tool to orvel.
SIZES=$SIZES CASES=$CASES TOOLS=$TOOLS RUNS=$RUNS BUDGET=$BUDGET WRITE_MAX_HOSTS=$WRITE_MAX_HOSTS OPEN_FILES=$(ulimit -n) \
  bench/fanout_table.sh "$raw" "$startup" "$elapsed" "$base" >"$table.new"
mv "$table.new" "$table"
cat "$table"
echo "fanout: wrote $table (raw figures: $raw)"
