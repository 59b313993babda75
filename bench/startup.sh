#!/usr/bin/env bash
# Whole-process start-up time of the built binary (not a test; builds nothing):
#   bench/startup.sh [path/to/orvel] [runs]
# Runs `orvel --version` and `orvel cluster --help` `runs` times each (default
# 500, after a warm-up; output to /dev/null) and prints the median and the
# 90th percentile in milliseconds, next to /bin/true as the floor of starting
# any process on this machine. Needs hyperfine (Debian package hyperfine).
# Every invocation of the tool, a version request included, makes the day's
# log file, so hyperfine runs with a private home (tests/fixtures/private-home)
# and the user's own ~/mzAdminLogs is never touched.
set -euo pipefail

bin=${1:-}
# A path given on the command line is taken from where the script was called.
if [ -n "$bin" ] && [ -x "$bin" ]; then bin=$(realpath "$bin"); fi
cd "$(dirname "$0")/.."
if [ -z "$bin" ]; then
  for candidate in build/release/orvel build/debug/orvel; do
    if [ -x "$candidate" ]; then bin=$candidate; break; fi
  done
fi
runs=${2:-500}
if [ -z "$bin" ] || [ ! -x "$bin" ]; then
  echo "startup.sh: no orvel binary (give its path, or build build/release or build/debug first)" >&2
  exit 2
fi
if ! command -v hyperfine >/dev/null; then
  echo "startup.sh: hyperfine is missing (apt-get install hyperfine)" >&2
  exit 2
fi

json=$(mktemp)
home=$(mktemp -d)
trap 'rm -f "$json"; rm -rf "$home"' EXIT

# measure <label> <command line>: one hyperfine run without a shell in
# between, then nearest-rank percentiles over the individual times.
measure() {
  local label=$1 cmdline=$2
  tests/fixtures/private-home "$home" -- \
    hyperfine --shell=none --warmup 20 --runs "$runs" --output=null --export-json "$json" "$cmdline" >/dev/null
  tr -d ' \n\t' <"$json" | sed -n 's/.*"times":\[\([^]]*\)\].*/\1/p' | tr ',' '\n' | sort -g |
    awk -v label="$label" '
      { t[NR] = $1 * 1000 }
      END {
        if (NR == 0) { print label ": no samples"; exit 1 }
        m = int((NR + 1) / 2); p = int(NR * 0.9); if (p < NR * 0.9) p++
        printf "%-28s median %7.3f ms   p90 %7.3f ms   (%d runs)\n", label, t[m], t[p], NR
      }'
}

echo "binary: $bin"
measure "floor: /bin/true" "/bin/true"
measure "orvel --version" "$bin --version"
measure "orvel cluster --help" "$bin cluster --help"
