#!/usr/bin/env bash
# The manual page and the bash completion as installed:
#   docs_test.sh <manual page> <completion script>
# 1. `man --warnings -l` renders the page without a single warning, and it
#    has the sections an administrator looks for.
# 2. The completion script, sourced into a plain bash (no bash-completion
#    package), registers a function for orvel; called the way bash calls it
#    (COMP_WORDS, COMP_CWORD, COMP_LINE, COMP_POINT and the three arguments),
#    it offers the words and flags of the table below.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

page=$(realpath "$1")
completion=$(realpath "$2")
command -v man >/dev/null || skip "man is missing"

# 1. The manual page.
MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" >"$TMP/page.txt" 2>"$TMP/page.err" ||
  fail "man -l $page: status $?"
[ ! -s "$TMP/page.err" ] || fail "man --warnings: $(cat "$TMP/page.err")"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS ENVIRONMENT FILES "EXIT STATUS" "SSH SET-UP" EXAMPLES "SEE ALSO"; do
  grep -qx "$section" "$TMP/page.txt" || fail "the manual page has no $section section"
done
grep -q '^ *orvel - ' "$TMP/page.txt" || fail "the NAME line is not 'orvel - ...'"

# 2. The completion.
cases=(
  # line                         | offered
  "orvel |cluster"
  "orvel c|cluster"
  "orvel -|--help --version -h -v"
  "orvel --v|--version"
  "orvel x|"
  "orvel status |"
  "orvel cluster |init register reset restart start status stop sync"
  "orvel cluster st|start status stop"
  "orvel cluster re|register reset restart"
  "orvel cluster -|--help -h"
  "orvel cluster init -|--help --skip-register -h -s"
  "orvel cluster init --s|--skip-register"
  "orvel cluster init |"
  "orvel cluster sync -|--delete --help -d -h"
  "orvel cluster sync -d --|--delete --help"
  "orvel cluster -h sync --d|--delete"
  "orvel cluster start -|--help -h"
  "orvel cluster start --d|"
  "orvel cluster start |"
)
for c in "${cases[@]}"; do
  line=${c%%|*}
  want=${c#*|}
  got=$(complete_line "$completion" "$line") || { fail "completing '$line': the completion failed (status $?)"; continue; }
  [ "$got" = "$want" ] || fail "completing '$line': offered '$got', want '$want'"
done

finish "manual page renders cleanly; ${#cases[@]} completion cases"
