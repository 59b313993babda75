#!/usr/bin/env bash
# The Markdown table of a start-spread run (bench/spread.sh writes it to
# bench/spread.md; run by hand it redoes the table from kept figures):
#   bench/spread_table.sh <raw .tsv> <orvel binary> <seconds the runs took>
# SPREAD_RUNS and LOAD as for spread.sh (the same defaults).
set -euo pipefail
raw=$1
bin=$2
elapsed=$3
RUNS=${SPREAD_RUNS:-9}
LOAD=${LOAD:-$(nproc)}
LOAD_MODE=${LOAD_MODE:-sessions}
cd "$(dirname "$0")/.."
# The last commit that changed the tool's sources; the binary is taken to be built from them.
commit=$(git log -1 --format=%h -- src 2>/dev/null || echo unknown)
if [ -n "$(git status --porcelain --untracked-files=no -- src 2>/dev/null)" ]; then commit="$commit with changes to src/"; fi

{
  echo "# Start spread under load: \`orvel cluster status\` and a bash loop of \`ssh ... &\`"
  echo
  echo "Measured by \`bench/spread.sh\` ($(date -u -r "$raw" +%Y-%m-%d), $(nproc) cores, $(uname -r); the runs took $elapsed s;"
  echo "raw figures: \`$raw\`; orvel: \`$bin\`, its sources as of $commit)."
  if [ "$LOAD_MODE" = sessions ]; then
    echo "The machine is kept busy by $LOAD busy loops (one per core unless said otherwise), each a session of its"
    echo "own at nice 19, niced as a session group too (the kernel groups tasks by session for scheduling when"
    echo "kernel.sched_autogroup_enabled is 1; here it is $(cat /proc/sys/kernel/sched_autogroup_enabled 2>/dev/null || echo absent)), started before the runs and stopped after them, on top"
    echo "of whatever else it runs."
  else
    echo "The machine is kept busy by $LOAD busy loops (one per core unless said otherwise) at nice 19, all in the"
    echo "benchmark's own session, started before the runs and stopped after them, on top of whatever else it runs."
  fi
  awk -F'\t' 'NR > 1 && $11 != "-" { n++; l[n] = $11 + 0 }
    END {
      if (!n) exit
      for (i = 2; i <= n; i++) { t = l[i]; for (j = i - 1; j >= 1 && l[j] > t; j--) l[j + 1] = l[j]; l[j + 1] = t }
      printf "One-minute load average before a run: %.1f at the median, %.1f to %.1f.\n", l[int((n + 1) / 2)], l[1], l[n]
    }' "$raw"
  echo
  echo "Every ssh records the moment it starts (wall-clock ns, first thing); *first* and *last start* and *end*"
  echo "are ms after the moment just before the tool or the loop is forked (for orvel that includes connecting"
  echo "to the database and reading the layout). The loop is"
  echo "\`for h in \$hosts; do ssh -o StrictHostKeyChecking=accept-new \$USER@\$h CMD & done; wait\`."
  echo "*stand-in*: the simulated hosts of \`bench/fanout.sh\` (a static stand-in \`ssh\` runs the command here; each"
  echo "host sleeps 0.5 s and prints one line). *sandbox*: \`tests/sandbox/sandbox\`, one network namespace with a"
  echo "real sshd per host and the real OpenSSH client (behind a static wrapper that records its start), the tool"
  echo "and the loop running in the master's namespace; each host's program sleeps 0.5 s and prints one line."
  echo "Medians of $RUNS runs, the two alternating which goes first; *range* is the fastest and slowest run;"
  echo "*spread*: last start − first start in each run (the starting alone, without the set-up before the first);"
  echo "*failed*: runs in which not every host started and answered."
  echo
  echo "| setting | hosts | tool | runs | first start (ms) | last start (ms) | last start, range (ms) | spread (ms) | end (ms) | failed |"
  echo "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|"
  awk -F'\t' '
    function median(key, col,    n, i, j, t, a) {
      n = split(vals[key, col], a, " ")
      for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return n ? a[int((n + 1) / 2)] : ""
    }
    function lo(key, col,    n, i, a, m) { n = split(vals[key, col], a, " "); m = a[1]; for (i = 2; i <= n; i++) if (a[i] + 0 < m + 0) m = a[i]; return m }
    function hi(key, col,    n, i, a, m) { n = split(vals[key, col], a, " "); m = a[1]; for (i = 2; i <= n; i++) if (a[i] + 0 > m + 0) m = a[i]; return m }
    NR > 1 {
      key = $1 SUBSEP $2 SUBSEP $3
      if (!(key in seen)) { seen[key] = 1; order[++keys] = key; if (!(($1 SUBSEP $2) in pair)) { pair[$1 SUBSEP $2] = 1; pairs[++np] = $1 SUBSEP $2 } }
      runs[key]++
      if ($10 != 1 || $5 == "-") { bad[key]++; next }
      for (col = 5; col <= 7; col++) vals[key, col] = vals[key, col] " " $col
      vals[key, "spread"] = vals[key, "spread"] " " ($6 - $5)
    }
    END {
      for (i = 1; i <= keys; i++) {
        k = order[i]; split(k, f, SUBSEP)
        if (vals[k, 6] == "") { printf "| %s | %s | %s | %d | - | - | - | - | - | %d |\n", f[1], f[2], f[3], runs[k], bad[k]; continue }
        printf "| %s | %s | %s | %d | %.1f | %.1f | %.1f to %.1f | %.1f | %.1f | %d |\n", f[1], f[2], f[3], runs[k], median(k, 5), median(k, 6), lo(k, 6), hi(k, 6), median(k, "spread"), median(k, 7), bad[k] + 0
      }
      print ""
      print "## Ratios"
      print ""
      for (i = 1; i <= np; i++) {
        p = pairs[i]; split(p, f, SUBSEP); o = p SUBSEP "orvel"; l = p SUBSEP "loop"
        if (vals[o, 6] == "" || vals[l, 6] == "") continue
        rl = (median(l, 6) > 0) ? median(o, 6) / median(l, 6) : 0
        re = (median(l, 7) > 0) ? median(o, 7) / median(l, 7) : 0
        rs = (median(l, "spread") > 0) ? median(o, "spread") / median(l, "spread") : 0
        printf "- %s, %s hosts: last start orvel / loop %.2f (target at most 1.5); spread orvel / loop %.2f; end orvel / loop %.2f\n", f[1], f[2], rl, rs, re
      }
    }' "$raw"
}
