# Shared by the package tests (sourced, not run):
#   TMP          a fresh temporary directory, removed when the test ends
#   fail MSG     records a failure and goes on; finish ends the test with it
#   skip MSG     ends the test as skipped (status 77)
#   need_root    skips unless running as root
#   make_packages <build dir>   builds the packages into $TMP/deb and sets
#                DEB and DBGSYM
#   complete_line <script> <line>   what the completion function that
#                <script> registers for orvel offers with the cursor at the
#                end of <line>, sorted, on one line; in a plain bash (no
#                bash-completion package), called as bash calls it
#   in_private_home CMD...      runs CMD in a mount namespace of its own in
#                which the home directory that the user database gives this
#                user is an empty directory under $TMP, so the tool's day log
#                (~/mzAdminLogs) never lands in the real one; $HOME_DIR is
#                that directory as seen from outside. Root only.
set -euo pipefail

PACKAGE_TESTS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=$(cd "$PACKAGE_TESTS_DIR/../.." && pwd)

TMP=$(mktemp -d "${TMPDIR:-/tmp}/orvel-package-test.XXXXXX")
trap 'rm -rf "$TMP"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
skip() { echo "SKIP: $*"; exit 77; }
need_root() { [ "$(id -u)" -eq 0 ] || skip "needs root (a private mount namespace for the tool's log directory)"; }
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "ok: $*"
}

make_packages() {  # make_packages <build dir>
  local out
  out=$("$SOURCE_DIR/packaging/make-deb.sh" "$1" "$TMP/deb" 2>"$TMP/make-deb.log") ||
    { cat "$TMP/make-deb.log" >&2; echo "FAIL: packaging/make-deb.sh" >&2; exit 1; }
  DEB=$(grep '/orvel_[^/]*\.deb$' <<<"$out")
  DBGSYM=$(grep '/orvel-dbgsym_[^/]*\.deb$' <<<"$out")
  [ -f "$DEB" ] && [ -f "$DBGSYM" ] || { echo "FAIL: make-deb.sh made: $out" >&2; exit 1; }
}

HOME_DIR=$TMP/home
in_private_home() {
  local user_home
  user_home=$(getent passwd "$(id -u)" | cut -d: -f6)
  [ -d "$user_home" ] || { echo "FAIL: no home directory for uid $(id -u)" >&2; return 1; }
  mkdir -p "$HOME_DIR"
  unshare --mount --propagation private -- sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' \
    sh "$HOME_DIR" "$user_home" "$@"
}

complete_line() {  # complete_line <script> <line>
  bash --norc --noprofile "$SOURCE_DIR/tests/support/complete_line.sh" "$1" "$2" | paste -sd" "
}
