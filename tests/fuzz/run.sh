#!/usr/bin/env bash
# One fuzz run: run.sh <target> <seconds> <seed dir> <work dir>
# The target reads the seeds (crash inputs found earlier among them) and
# writes what it finds only under <work dir>: new inputs to corpus/, a crash
# to crash-<sha1>. Fails when the target finds a crash; such an input then
# goes into the seed directory and becomes a unit test beside the code.
set -euo pipefail
target=$1 seconds=$2 seeds=$3 work=$4
mkdir -p "$work/corpus"
exec "$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "$seeds"
