#!/usr/bin/env bash
# Shows orvel at work on a small cluster built on this machine: a master, a
# standby master and four segment hosts, each a network namespace of its own
# with a real sshd, the master's database presenting itself as Marzel 6.x,
# and on every host a stand-in for the ORVEL control program.
#
#   scripts/demo.sh <path to the orvel binary>
#
# Runs as root. Everything it brings up is torn down when it ends, also
# after a failure or Ctrl-C.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 <path to the orvel binary>" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "demo: must run as root (it builds network namespaces)" >&2; exit 1; }
ORVEL=$(readlink -f "$1")
[ -x "$ORVEL" ] || { echo "demo: $1 is not an executable" >&2; exit 1; }

SANDBOX=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/sandbox" && pwd)/sandbox
DIR=$(mktemp -d /tmp/orvel-demo-XXXXXX)

cleanup() {
  echo
  echo "### tearing the cluster down"
  "$SANDBOX" down "$DIR" && rmdir "$DIR" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "### bringing up a cluster: master mdw, standby master smdw, segment hosts sdw1..sdw4"
"$SANDBOX" up "$DIR" --hosts "mdw smdw sdw1 sdw2 sdw3 sdw4" --layout default --owner-pid $$
echo
echo "### the segment configuration the tool reads"
"$SANDBOX" psql "$DIR" -c 'SELECT dbid, content, role, port, hostname, datadir FROM mz_segment_configuration ORDER BY content, role DESC'
echo "### the environment on mdw"
sed 's/^/    /' "$DIR/env"

step() {  # step <cluster command words...>
  echo
  echo "### mdw\$ orvel cluster $*"
  local rc=0
  "$SANDBOX" run "$DIR" mdw -- "$ORVEL" cluster "$@" || rc=$?
  echo "### (exit status $rc)"
}

step status
step start
step sync
step status

echo
echo "### what sync copied to sdw1"
(cd "$DIR/hosts/sdw1/orvel_conf" && find . -type f | sort | sed 's/^/    /')
echo "### what the control program on sdw1 was asked (its word and options, then the variables it saw)"
"$SANDBOX" calls "$DIR" sdw1 | sed 's/^/    /'
