# complete_line.sh <script> <line>: what the completion function that
# <script> registers for orvel offers with the cursor at the end of <line>,
# one word a line, sorted bytewise; in a plain bash (no bash-completion
# package), called the way bash calls it. Exit 90-92 when the script cannot
# be sourced, registers nothing or its function fails.
source "$1" || exit 90
registered=$(complete -p orvel) || exit 91
fn=${registered#*-F }
fn=${fn%% *}
COMP_LINE=$2
COMP_POINT=${#COMP_LINE}
read -ra COMP_WORDS <<<"$COMP_LINE"
# A line that ends in a blank is completing a new, empty word.
[[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
prev=
[ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
COMPREPLY=()
"$fn" orvel "${COMP_WORDS[COMP_CWORD]}" "$prev" || exit 92
[ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
