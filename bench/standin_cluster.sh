# shellcheck shell=bash disable=SC2154  # ROOT and work are the caller's
# Sourced by bench/fanout.sh and bench/spread.sh: a cluster of simulated
# hosts on this machine. The layout comes from the PostgreSQL fixture
# (tests/fixtures/pgserver, on loopback); the hosts are a stand-in `ssh`
# first on PATH (bench/fanout/standin_ssh.c) that runs the command text here.
# Expects ROOT (the repository) and work (the run's own directory, readable
# by the fixture's server user).

# standin_cluster_start: the fixture's server with an empty segment
# configuration table; sets PGSERVER_* (see the fixture) for the caller.
standin_cluster_start() {
  eval "$("$ROOT/tests/fixtures/pgserver" start "$work/pg" --owner-pid $$)"
  standin_psql -c "CREATE TABLE public.mz_segment_configuration (
      dbid smallint NOT NULL, content smallint NOT NULL, role \"char\" NOT NULL,
      preferred_role \"char\", mode \"char\" DEFAULT 's', status \"char\" DEFAULT 'u',
      port integer NOT NULL, hostname text, address text, datadir text);
    GRANT SELECT ON public.mz_segment_configuration TO PUBLIC" >/dev/null
}

standin_cluster_stop() {
  "$ROOT/tests/fixtures/pgserver" stop "$work/pg" >/dev/null 2>&1 || true
}

standin_psql() { "$ROOT/tests/fixtures/pgserver" psql "$work/pg" -q "$@"; }

# standin_layout <N>: the master alone on mdw, one primary on each of
# sdw1..sdwN; the host names also go to $work/hosts, one a line.
standin_layout() {
  standin_psql -c "TRUNCATE public.mz_segment_configuration;
    INSERT INTO public.mz_segment_configuration (dbid, content, role, preferred_role, port, hostname, address, datadir)
      VALUES (1, -1, 'p', 'p', 5432, 'mdw', 'mdw', '/data/master/mzseg-1');
    INSERT INTO public.mz_segment_configuration (dbid, content, role, preferred_role, port, hostname, address, datadir)
      SELECT g + 2, g, 'p', 'p', 6000, 'sdw' || (g + 1), 'sdw' || (g + 1), '/data/primary/mzseg' || g
      FROM generate_series(0, $1 - 1) AS g" >/dev/null
  seq -f 'sdw%.0f' 1 "$1" >"$work/hosts"
}

# standin_limits <N>: the process limits a fan-out to N hosts needs, for this
# shell and what it starts. Each host is a worker thread of the tool (or of
# pdsh) and a child process, all alive at once, and the rest of the machine
# keeps running: the pid space must hold about 2N more tasks than run now.
# As root a too small pid_max is raised for the run (standin_limits_restore
# puts it back); otherwise the run stops here rather than report the
# machine's limit as the tool's failure. Open files are raised to the hard
# limit; a tool that keeps two pipe ends per host in one descriptor table
# needs more than 2N, and where the hard limit is below that (a container
# may forbid raising it) it is said here, and shows as that tool's failures.
standin_limits() {
  local n=$1 need mine tasks pid_max threads_max
  ulimit -Hn 65536 2>/dev/null || true
  ulimit -n "$(ulimit -Hn)"
  ulimit -u "$(ulimit -Hu)" 2>/dev/null || true
  if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((2 * n + 64)) ]; then
    echo "bench: the open-file limit is $(ulimit -n) (hard limit $(ulimit -Hn)): too few for $n hosts' pipes in one descriptor table"
  fi
  # A margin for what the other users of the machine start meanwhile.
  tasks=$(ps -eL --no-headers | wc -l)
  need=$((tasks + 2 * n + 8192))
  # The process limit counts this user's tasks only, and root is exempt.
  mine=$(ps -L -U "$(id -u)" --no-headers | wc -l)
  if [ "$(id -u)" -ne 0 ] && [ "$(ulimit -u)" != unlimited ] && [ "$(ulimit -u)" -lt $((mine + 2 * n + 64)) ]; then
    echo "bench: $n hosts need about $((mine + 2 * n + 64)) processes and threads of this user; the limit is $(ulimit -u)" >&2
    return 1
  fi
  threads_max=$(cat /proc/sys/kernel/threads-max)
  if [ "$threads_max" -lt "$need" ]; then
    echo "bench: $n hosts need about $need threads; kernel.threads-max is $threads_max" >&2
    return 1
  fi
  pid_max=$(cat /proc/sys/kernel/pid_max)
  if [ "$pid_max" -lt "$need" ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "bench: $n hosts need about $need pids; kernel.pid_max is $pid_max (raise it as root)" >&2
      return 1
    fi
    [ -n "${STANDIN_PID_MAX_WAS:-}" ] || STANDIN_PID_MAX_WAS=$pid_max
    echo 4194304 >/proc/sys/kernel/pid_max
    echo "bench: kernel.pid_max raised from $pid_max to 4194304 for $n hosts ($tasks tasks running); put back at the end"
  fi
}

standin_limits_restore() {
  if [ -n "${STANDIN_PID_MAX_WAS:-}" ]; then
    echo "$STANDIN_PID_MAX_WAS" >/proc/sys/kernel/pid_max 2>/dev/null || true
    STANDIN_PID_MAX_WAS=
  fi
}

# in_private_home <command...>: as root, runs the command in a mount
# namespace of its own in which the user's home directory is $work/home, so
# the tool's log of the day (under the home of the user's passwd entry, not
# $HOME) and any per-user configuration of the peers stay the run's own.
# Entering it costs a few milliseconds, before measure starts its clock.
# Without root the command runs as it is, and the log of the day gets the
# runs' records (two lines for a run that succeeds).
in_private_home() {
  if [ "$(id -u)" -ne 0 ]; then
    "$@"
    return
  fi
  local home
  home=$(getent passwd "$(id -un)" | cut -d: -f6)
  if [ -z "$home" ] || [ ! -d "$home" ] || [ "$home" = / ]; then
    "$@"
    return
  fi
  mkdir -p "$work/home"
  # shellcheck disable=SC2016  # expanded by that shell
  unshare --mount --propagation private -- /bin/sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' \
    in-private-home "$work/home" "$home" "$@"
}
