# shellcheck shell=bash
# Sourced first by the benchmark scripts: the orvel binary they measure and
# the repository they run from.
#   bench_orvel_binary <script name> [path/to/orvel]
# sets bin (the binary, an absolute path; build/release/orvel when none is
# given) and ROOT (the repository, also the working directory from then on),
# or ends the script with status 2 when there is no such binary.
bench_orvel_binary() {
  local name=$1
  bin=${2:-}
  # Made absolute before the change of directory below.
  if [ -n "$bin" ] && [ -x "$bin" ]; then bin=$(realpath "$bin"); fi
  cd "$(dirname "${BASH_SOURCE[0]}")/.."
  ROOT=$PWD
  if [ -z "$bin" ]; then bin=$ROOT/build/release/orvel; fi
  [ -x "$bin" ] || { echo "$name: no orvel binary at $bin (./dev bench builds build/release)" >&2; exit 2; }
}
