#!/usr/bin/env bash
# The manual page and the bash completion as installed:
#   docs_test.sh <manual page> <completion script>
# 1. `man --warnings -l` renders the page without a single warning, and it
#    has the sections an administrator looks for.
# 2. The completion script, sourced into a plain bash (no bash-completion
#    package), registers a function for orvel; called the way bash calls it
#    (COMP_WORDS, COMP_CWORD, COMP_LINE, COMP_POINT and the three arguments),
#    it offers the words and flags of the table below. Every file of the
#    source tree that its header names exists.
# 3. The licence: LICENSE at the root of the source tree is the Apache
#    License 2.0 word for word (as Debian ships it, when it does), the
#    README's last section names it, and packaging/debian/copyright is in the
#    machine-readable format, gives Apache-2.0 for the project's own files
#    and defines every licence that it names.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

page=$(realpath "$1")
completion=$(realpath "$2")
command -v man >/dev/null || skip "man is missing"

# 1. The manual page.
MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" >"$TMP/page.txt" 2>"$TMP/page.err" ||
  fail "man -l $page: status $?"
[ ! -s "$TMP/page.err" ] || fail "man --warnings: $(cat "$TMP/page.err")"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS ENVIRONMENT FILES "EXIT STATUS" "SSH SET-UP" EXAMPLES \
  "REPORTING BUGS" "SEE ALSO"; do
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

# The header (the comment lines before the first line of code) names the
# test that checks the script against the binary: it must be there.
while read -r named; do
  [ -e "$SOURCE_DIR/$named" ] || fail "the completion's header names $named, which the source tree lacks"
done < <(sed '/^[^#]/,$d' "$completion" | grep -o '\btests/[A-Za-z0-9_./-]*[A-Za-z0-9_]' | sort -u)

# 3. The licence.
license=$SOURCE_DIR/LICENSE
if [ ! -f "$license" ]; then
  fail "there is no LICENSE file at the root of the source tree"
elif [ -f /usr/share/common-licenses/Apache-2.0 ]; then
  cmp -s "$license" /usr/share/common-licenses/Apache-2.0 ||
    fail "LICENSE differs from /usr/share/common-licenses/Apache-2.0"
else
  grep -q '^ *Apache License$' "$license" && grep -q '^ *Version 2.0, January 2004$' "$license" ||
    fail "LICENSE is not the Apache License, Version 2.0"
fi

# The README's last section: its heading and what follows it.
last_section=$(awk '/^## / { text = "" } { text = text $0 "\n" } END { printf "%s", text }' "$SOURCE_DIR/README.md")
grep -q '^## Licen[cs]e$' <<<"$last_section" || fail "the README's last section is not its licence: $(head -1 <<<"$last_section")"
grep -q 'Apache License, Version 2.0' <<<"$last_section" || fail "the README's last section does not name the Apache License, Version 2.0"
grep -q '`LICENSE`' <<<"$last_section" || fail "the README's last section does not point to LICENSE"

# The copyright file (machine-readable format 1.0): paragraphs apart by
# blank lines, fields "Name: value" with continuation lines indented. Each
# License field's first line is a short name (or several joined by "and" /
# "or"); a field with text under it defines the name, and every name used
# must be defined somewhere in the file.
copyright=$SOURCE_DIR/packaging/debian/copyright
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "packaging/debian/copyright does not begin with the machine-readable format's Format field"
awk '
  /^$/ { if (files != "" || license != "") print files "\t" license "\t" defined; files = license = ""; defined = 0; field = ""; next }
  /^[^ \t]/ { field = $0; sub(/:.*/, "", field); value = $0; sub(/^[^:]*: */, "", value)
               if (field == "Files") files = value; if (field == "License") license = value; next }
  /^[ \t]/ { if (field == "License") defined = 1; next }
  END { if (files != "" || license != "") print files "\t" license "\t" defined }
' "$copyright" >"$TMP/copyright.licenses"
grep -qx $'\*\tApache-2.0\t1' "$TMP/copyright.licenses" ||
  fail "packaging/debian/copyright has no 'Files: *' paragraph under Apache-2.0 with its notice: $(cat "$TMP/copyright.licenses")"
grep -q '/usr/share/common-licenses/Apache-2.0' "$copyright" ||
  fail "packaging/debian/copyright does not point to /usr/share/common-licenses/Apache-2.0"
awk -F'\t' '$3 == 1 { print $2 }' "$TMP/copyright.licenses" | sort -u >"$TMP/copyright.defined"
awk -F'\t' '{ n = split($2, names, / (and|or) /); for (i = 1; i <= n; i++) print names[i] }' "$TMP/copyright.licenses" |
  sort -u >"$TMP/copyright.used"
while read -r name; do
  grep -qxF -- "$name" "$TMP/copyright.defined" || fail "packaging/debian/copyright names the licence '$name' without its text"
done <"$TMP/copyright.used"
for name in Apache-2.0 'GPL-3+ with GCC-exception-3.1 exception' BSD-3-clause BSL-1.0 'Expat with embedded exception'; do
  grep -qxF -- "$name" "$TMP/copyright.defined" || fail "packaging/debian/copyright does not give the licence '$name'"
done

finish "manual page renders cleanly; ${#cases[@]} completion cases; licence files in place"
