#!/usr/bin/env bash
# The Markdown table of a fan-out run (bench/fanout.sh writes it to
# bench/results.md; run by hand it redoes the table from kept figures):
#   bench/fanout_table.sh <raw .tsv> <start-up .txt> <seconds the runs took> <output directory>
# SIZES, CASES, TOOLS, RUNS, BUDGET and WRITE_MAX_HOSTS as for fanout.sh (the
# same defaults).
set -euo pipefail
raw=$1
startup=$2
elapsed=$3
base=$4
SIZES=${SIZES:-"10 100 1000 5000 10000"}
CASES=${CASES:-"sleep write"}
TOOLS=${TOOLS:-"orvel floor pdsh clush pssh"}
RUNS=${RUNS:-5}
BUDGET=${BUDGET:-3600}
WRITE_MAX_HOSTS=${WRITE_MAX_HOSTS:-5000}
OPEN_FILES=${OPEN_FILES:-$(ulimit -n)}
# The last commit that changed the tool's sources; the binary is taken to be built from them.
commit=$(git -C "$(dirname "$0")" log -1 --format=%h -- ../src 2>/dev/null || echo unknown)
if [ -n "$(git -C "$(dirname "$0")/.." status --porcelain --untracked-files=no -- src 2>/dev/null)" ]; then
  commit="$commit with changes to src/"
fi
declare -A CASE_TEXT=([sleep]="sleep 0.5" [write]="writes 100 KiB")

{
  echo "# Fan-out: \`orvel cluster status\` and the parallel-ssh tools"
  echo
  echo "Measured by \`./dev bench\` ($(date -u -r "$raw" +%Y-%m-%d), $(nproc) cores, $(uname -r); the runs took $elapsed s;"
  echo "raw figures: \`$raw\`; orvel's sources as of $commit)."
  # The machine is shared: the load before each run says how busy it was.
  awk -F'\t' -v cores="$(nproc)" '
    NR > 1 && NF >= 12 { n++; l[n] = $12 + 0; if ($12 + 0 > max) max = $12 + 0 }
    END {
      if (!n) exit
      for (i = 2; i <= n; i++) { t = l[i]; for (j = i - 1; j >= 1 && l[j] > t; j--) l[j + 1] = l[j]; l[j + 1] = t }
      printf "The machine is shared with other work: its one-minute load average before a run was %.1f at the median and %.1f at most (%d cores).\n", l[int((n + 1) / 2)], max, cores
    }' "$raw"
  echo "Every host is simulated on this machine: a static stand-in \`ssh\` first on PATH runs the command text"
  echo "locally, and \`\$ORVEL_HOME/bin/orvel status\` sleeps 0.5 s and prints one line, or writes 100 KiB."
  echo "The layout (master alone on mdw, one primary on each of N segment hosts) comes from the PostgreSQL"
  echo "fixture, so the orvel rows include connecting and reading the configuration. Fan-out is N for every"
  echo "tool (orvel has no limit). Medians of $RUNS runs (*runs* says how many a row has: a peer's runs are"
  echo "skipped once the whole has taken $BUDGET s), tools alternating; CPU and memory are medians too."
  echo "*own CPU*: the tool's process; *all CPU*: with every process it started; *peak*: the tool's own peak"
  echo "resident memory (VmHWM), children not included; *failed*: hosts that failed or whose output was not"
  echo "delivered whole, summed over the runs; *× orvel*: the tool's median wall time over orvel's."
  echo "The floor is a minimal C program: one thread posix_spawns every stand-in at once and reads the pipes."
  echo "Every tool ran with an open-file limit of $OPEN_FILES; where two pipe ends a host do not fit in one"
  echo "descriptor table the floor splits the hosts into slices, one process each (its own CPU and peak are"
  echo "then the first slice's)."
  echo "The 100 KiB case runs up to $WRITE_MAX_HOSTS hosts."
  echo
  echo "pdsh runs as \`pdsh -R exec -f N -w ^hosts ssh -o StrictHostKeyChecking=accept-new %u@%h CMD\`,"
  echo "clush as \`clush -f N -w sdw[1-N] -l USER -O fd_max=LIMIT -o -oStrictHostKeyChecking=accept-new CMD\`,"
  echo "parallel-ssh as \`parallel-ssh -p N -t 0 -i -h hosts -l USER -O StrictHostKeyChecking=accept-new CMD\`;"
  echo "their output goes to a file in $base, orvel's summary likewise."
  for case in $CASES; do
    echo
    echo "## Host command: ${CASE_TEXT[$case]}"
    echo
    echo "| hosts | tool | runs | wall (s) | × orvel | own CPU (s) | all CPU (s) | peak (MiB) | × orvel | failed |"
    echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    awk -F'\t' -v c="$case" -v sizes="$SIZES" -v tools="$TOOLS" '
      function median(key, col,    n, i, j, t, a) {
        n = split(vals[key, col], a, " ")
        for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
        return n ? a[int((n + 1) / 2)] : ""
      }
      NR > 1 && $2 == c {
        key = $1 SUBSEP $3
        for (col = 5; col <= 8; col++) vals[key, col] = vals[key, col] " " $col
        failed[key] += $11
        runs[key]++
        if ($10 != 0 && $3 != "floor") bad[key]++
        seen[key] = 1
      }
      END {
        ns = split(sizes, S, " "); nt = split(tools, T, " ")
        for (i = 1; i <= ns; i++) {
          ow = median(S[i] SUBSEP "orvel", 5); om = median(S[i] SUBSEP "orvel", 8)
          for (j = 1; j <= nt; j++) {
            key = S[i] SUBSEP T[j]
            if (!(key in seen)) continue
            w = median(key, 5); m = median(key, 8)
            rw = (ow > 0) ? sprintf("%.2f", w / ow) : "-"
            rm = (om > 0) ? sprintf("%.2f", m / om) : "-"
            name = T[j] == "pssh" ? "parallel-ssh" : T[j]
            f = failed[key] + 0; if (bad[key]) f = f " (" bad[key] " runs non-zero)"
            printf "| %s | %s | %d | %.3f | %s | %.2f | %.2f | %.1f | %s | %s |\n", S[i], name, runs[key], w, rw, median(key, 6), median(key, 7), m / 1024, rm, f
          }
        }
      }' "$raw"
  done
  echo
  echo "## Start-up (bench/startup.sh)"
  echo
  echo '```'
  cat "$startup"
  echo '```'
  echo
  echo "## Targets"
  echo
  echo "*Overhead per host*: (median wall − 0.5 s) / N. *Memory per kept byte*: orvel's peak in the 100 KiB case"
  echo "against 1.15 × the bytes it keeps (N × 102,400) plus its baseline, which is orvel's own median peak in"
  echo "the sleep 0.5 case at the same N (24 bytes a host, every worker alive at once: every cost but the output)."
  echo
  awk -F'\t' -v sizelist="$SIZES" '
    function commas(n,    s) { s = n ""; while (s ~ /[0-9][0-9][0-9][0-9]/) sub(/[0-9][0-9][0-9]($|,)/, ",&", s); return s }
    function median(key, col,    n, i, j, t, a) {
      n = split(vals[key, col], a, " ")
      for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return n ? a[int((n + 1) / 2)] : ""
    }
    NR > 1 { key = $1 SUBSEP $2 SUBSEP $3; for (col = 5; col <= 8; col++) vals[key, col] = vals[key, col] " " $col; failed[$1 SUBSEP $2 SUBSEP $3] += $11; seen[key] = 1; sizes[$1] = 1 }
    END {
      k = "1000" SUBSEP "sleep"
      if ((k SUBSEP "orvel") in seen) {
        o = median(k SUBSEP "orvel", 5)
        if ((k SUBSEP "floor") in seen) {
          fl = median(k SUBSEP "floor", 5)
          printf "- N = 1,000, sleep 0.5: orvel %.3f s against the floor %.3f s: %.2f × (target at most 1.2 ×)\n", o, fl, o / fl
        }
        best = ""; bw = 0
        split("pdsh clush pssh", P, " ")
        for (p = 1; p <= 3; p++) if ((k SUBSEP P[p]) in seen) { w = median(k SUBSEP P[p], 5); if (best == "" || w < bw) { best = P[p]; bw = w } }
        if (best != "") printf "- N = 1,000, sleep 0.5: orvel against the fastest peer (%s, %.3f s): %.2f × (target at most 0.33 ×)\n", best == "pssh" ? "parallel-ssh" : best, bw, o / bw
      }
      if ("5000" in sizes) {
        split("sleep write", C, " ")
        for (c = 1; c <= 2; c++) {
          k = "5000" SUBSEP C[c] SUBSEP "orvel"
          if (!(k in seen)) continue
          printf "- N = 5,000, %s: orvel failed hosts over all runs: %d (target 0); own peak %.1f MiB (target under 200 MiB%s)\n", C[c] == "sleep" ? "sleep 0.5" : "100 KiB each", failed[k], median(k, 8) / 1024, C[c] == "write" ? "; the captured output alone is 500 MiB here" : ""
        }
      }
      # Overhead per host: what a run takes beyond the 0.5 s each host
      # sleeps, divided by the hosts; at 10,000 against 1,000.
      k = "10000" SUBSEP "sleep" SUBSEP "orvel"; k1 = "1000" SUBSEP "sleep" SUBSEP "orvel"
      if (k in seen) {
        line = sprintf("- N = 10,000, sleep 0.5: orvel failed hosts over all runs: %d (target 0); own peak %.1f MiB", failed[k], median(k, 8) / 1024)
        if ((("10000" SUBSEP "sleep" SUBSEP "floor") in seen))
          line = line sprintf("; wall %.3f s against the floor %.3f s", median(k, 5), median("10000" SUBSEP "sleep" SUBSEP "floor", 5))
        print line
        if (k1 in seen) {
          o10 = (median(k, 5) - 0.5) / 10000; o1 = (median(k1, 5) - 0.5) / 1000
          printf "- Overhead per host, (wall − 0.5 s) / N: %.0f µs at N = 10,000 against %.0f µs at N = 1,000: %.2f × (target at most 1.3 ×)\n", o10 * 1e6, o1 * 1e6, (o1 > 0 ? o10 / o1 : 0)
        }
      }
      # Memory per kept byte: the peak of the 100 KiB case against what it
      # keeps (N × 102,400 bytes of output) plus the baseline, the peak of
      # the sleep case at the same N (24 bytes a host, all workers alive at
      # once for 0.5 s, so it holds every cost but the output).
      ns = split(sizelist, S, " ")
      for (i = 1; i <= ns; i++) {
        n = S[i]
        kw = n SUBSEP "write" SUBSEP "orvel"; ks = n SUBSEP "sleep" SUBSEP "orvel"; kf = n SUBSEP "write" SUBSEP "floor"
        if (!(kw in seen) || !(ks in seen)) continue
        kept = n * 102400 / 1048576; base = median(ks, 8) / 1024; peak = median(kw, 8) / 1024; bound = 1.15 * kept + base
        line = sprintf("- N = %s, 100 KiB each: %.1f MiB kept; orvel peak %.1f MiB against 1.15 × kept + baseline %.1f MiB = %.1f MiB: %.2f × the bound%s", commas(n), kept, peak, base, bound, peak / bound, n == 1000 ? " (target at most 1)" : "")
        if (kf in seen) line = line sprintf("; wall %.3f s against the floor %.3f s: %.2f ×%s", median(kw, 5), median(kf, 5), median(kw, 5) / median(kf, 5), n == 1000 ? " (target at most 1.2 ×)" : "")
        print line
      }
    }' "$raw"
}
