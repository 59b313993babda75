#!/usr/bin/env bash
# Every command and flag that the built binary's help texts list is in the
# manual page and offered by the bash completion, so that neither falls
# behind the command tree:
#   help_coverage_test.sh <orvel binary> <manual page> <completion script>
# The help of the root names its commands; each command's help names its
# subcommands ("List of Commands:") and flags ("Flags:"), walked down to the
# leaves. The page must describe each command as "orvel cluster <word>" and
# each flag as "-x, --long"; the completion must offer each command where
# it stands and each flag after its command. The binary runs in a private
# mount namespace with an empty home (its day log lands there). Root only.
# As the manual's FILES says, the help texts, the version and command-line
# errors leave the day's log file made but empty.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

page=$(realpath "$2")
completion=$(realpath "$3")
need_root
command -v man >/dev/null || skip "man is missing"
# A copy outside the home directory: the build tree may lie in it (a clone
# in ~), and the private home hides everything there.
bin=$TMP/orvel
cp "$(realpath "$1")" "$bin"

MANWIDTH=200 LC_ALL=C.UTF-8 man -E UTF-8 -l "$page" 2>/dev/null >"$TMP/page.txt"
# The sections (their headings are the only lines that are not indented),
# as files of their own without the indentation.
awk -v dir="$TMP" '/^[A-Z]/ { name = $0; gsub(/ /, "_", name) } { sub(/^ +/, ""); print > (dir "/section." name) }' "$TMP/page.txt"
[ -f "$TMP/section.COMMANDS" ] && [ -f "$TMP/section.OPTIONS" ] || { echo "FAIL: the page lacks COMMANDS or OPTIONS" >&2; exit 1; }

# help_of <words...>: the help text of that command path.
help_of() { in_private_home "$bin" "$@" --help </dev/null; }
# block <title> <text>: the lines after <title> up to the next empty line.
block() { awk -v t="$1" '$0 == t { on = 1; next } on && $0 == "" { exit } on' <<<"$2"; }

commands_seen=0
flags_seen=0
queue=("")
for ((i = 0; i < ${#queue[@]} && i < 50; i++)); do
  path=${queue[$i]}
  read -ra words <<<"$path"
  text=$(help_of "${words[@]}") || { fail "orvel $path --help: status $?"; continue; }
  [ -n "$text" ] || { fail "orvel $path --help printed nothing"; continue; }

  while read -r word _; do
    [ -n "$word" ] || continue
    commands_seen=$((commands_seen + 1))
    child="${path:+$path }$word"
    queue+=("$child")
    # The page: a command's entry starts with its full path.
    grep -q "^orvel $child\\b" "$TMP/section.COMMANDS" || fail "the manual page has no entry 'orvel $child'"
    offered=$(complete_line "$completion" "orvel ${path:+$path }")
    grep -qx -- "$word" <<<"${offered// /$'\n'}" || fail "completing 'orvel ${path:+$path }' does not offer $word: '$offered'"
  done < <(block "List of Commands:" "$text")

  while read -r short long _; do
    [ -n "$short" ] || continue
    flags_seen=$((flags_seen + 1))
    short=${short%,}
    grep -qF -- "$short, $long" "$TMP/section.OPTIONS" || fail "the manual page's OPTIONS lack '$short, $long' (orvel $path)"
    offered=$(complete_line "$completion" "orvel ${path:+$path }-")
    for f in "$short" "$long"; do
      grep -qx -- "$f" <<<"${offered// /$'\n'}" || fail "completing 'orvel ${path:+$path }-' does not offer $f: '$offered'"
    done
  done < <(block "Flags:" "$text")
done

# The version and command-line errors, after every help text above: the
# day's log file is there and holds nothing.
for args in "--version" "-v" "--bogus" "bogus" "cluster start --bogus" "cluster sync --delete=maybe" "cluster init -s=2"; do
  read -ra words <<<"$args"
  in_private_home "$bin" "${words[@]}" </dev/null >/dev/null 2>&1 || true
done
logs=("$HOME_DIR"/mzAdminLogs/orvel_cli_*.log)
if [ ! -f "${logs[0]}" ]; then
  fail "no day log file under the private home: $(ls -la "$HOME_DIR" "$HOME_DIR/mzAdminLogs" 2>&1)"
else
  for log in "${logs[@]}"; do
    [ ! -s "$log" ] || fail "help, version and command-line errors wrote to $log: $(head -c 300 "$log")"
  done
fi

[ "$commands_seen" -ge 9 ] || fail "the help texts listed only $commands_seen commands"
[ "$flags_seen" -ge 12 ] || fail "the help texts listed only $flags_seen flags"
finish "$commands_seen commands and $flags_seen flags of the help texts in the page and the completion"
