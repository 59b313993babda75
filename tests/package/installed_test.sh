#!/usr/bin/env bash
# The tool as installed, run the way an administrator would:
#   installed_test.sh <build dir> <version>
# 1. `cmake --install` into a fresh prefix puts a working orvel in
#    <prefix>/bin.
# 2. The package unpacked into a temporary root (dpkg -x): the binary runs,
#    libpq (loaded on first use) included, and every shared library it links
#    comes from a package that Depends names.
# 3. The fatal record of the stripped binary, once with orvel-dbgsym's files
#    laid over /usr/lib (where they install, found by build id) and once
#    without: with them every call site of the tool's own code names its
#    function, source file and line; without them the functions are still
#    named (from .gnu_debugdata) and the locations read "unknown:0".
# Every run of the binary happens in a mount namespace of its own in which
# the user's home directory is an empty one under the test's temporary
# directory (the day's log lands there); the fatal stop is provoked by an
# empty host name in a UTS namespace of its own with PGHOST unset. Root only.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build=$(realpath "$1")
version=$2
need_root
for tool in dpkg-deb dpkg ldd readelf unshare mount; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done

expect_version() {  # expect_version <binary>
  local out rc=0
  out=$(in_private_home "$1" --version 2>"$TMP/stderr") || rc=$?
  if [ "$rc" -ne 0 ] || [ "$out" != "ORVEL version $version" ]; then
    fail "$1 --version: status $rc, output '$out', error output '$(cat "$TMP/stderr")'"
  fi
}

# 1. cmake --install
cmake --install "$build" --prefix "$TMP/prefix" >"$TMP/install.log" 2>&1 ||
  { cat "$TMP/install.log" >&2; fail "cmake --install"; }
if [ -x "$TMP/prefix/bin/orvel" ]; then
  expect_version "$TMP/prefix/bin/orvel"
else
  fail "cmake --install left no $TMP/prefix/bin/orvel"
fi
[ -f "$TMP/prefix/share/man/man1/orvel.1" ] || fail "cmake --install left no share/man/man1/orvel.1"
[ -f "$TMP/prefix/share/bash-completion/completions/orvel" ] || fail "cmake --install left no bash completion"

# 2. The package's binary.
make_packages "$build"
root=$TMP/root
dbgroot=$TMP/dbgroot
dpkg -x "$DEB" "$root"
dpkg -x "$DBGSYM" "$dbgroot"
installed=$root/usr/bin/orvel
[ -x "$installed" ] || { echo "FAIL: the package holds no usr/bin/orvel" >&2; exit 1; }
expect_version "$installed"
help=$(in_private_home "$installed" cluster --help 2>&1) || fail "orvel cluster --help: status $?"
grep -q '^  status ' <<<"$help" || fail "orvel cluster --help does not list status: $help"
compgen -G "$HOME_DIR/mzAdminLogs/orvel_cli_*.log" >/dev/null ||
  fail "the runs left no log file in the private home: $(find "$HOME_DIR")"

# libpq is loaded on first use, not linked: a cluster command against a port
# where nothing listens must get as far as the connection failure (status 1),
# not stop on a library it cannot load (status 2).
rc=0
in_private_home env -u PGPASSFILE -u PGDATABASE PGHOST=127.0.0.1 PGPORT=1 PGUSER=orvel_package_test \
  "$installed" cluster status >"$TMP/status.out" 2>"$TMP/status.err" </dev/null || rc=$?
if [ "$rc" -ne 1 ] || ! grep -q '^ERROR: Could not connect to MZDB\.$' "$TMP/status.err"; then
  fail "orvel cluster status against a closed port: status $rc, error output: $(cat "$TMP/status.err")"
fi

# Every shared library the binary links directly comes from a package that
# Depends names (what those libraries need in turn is their packages'
# business).
depends_names=$(dpkg-deb -f "$DEB" Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/:.*//; s/[[:space:]]//g' | grep -v '^$' | sort -u)
needed=$(readelf -d "$installed" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p')
[ -n "$needed" ] || fail "readelf finds no NEEDED entry in $installed"
resolved=$(ldd "$installed")
for name in $needed; do
  # "name => path" for a library; the program loader is listed by its path.
  lib=$(awk -v n="$name" '$1 == n && $2 == "=>" { print $3; exit } $1 ~ ("/" n "$") { print $1; exit }' <<<"$resolved")
  if [ -z "$lib" ] || [ ! -e "$lib" ]; then
    fail "the installed binary needs $name, which does not resolve: $resolved"
    continue
  fi
  owner=
  for candidate in "$lib" "$(readlink -f "$lib")" "${lib#/usr}" "/usr${lib}"; do
    # "package[:arch]: path"; on a merged /usr, dpkg also reports its
    # diversions of the old paths ("diversion by libc6 from: /lib64/..."),
    # which name no owner.
    owner=$(dpkg -S "$candidate" 2>/dev/null | grep -v '^diversion by ' | sed -n '1s/:.*//p') && [ -n "$owner" ] && break
    owner=
  done
  if [ -z "$owner" ]; then
    fail "no package owns $lib ($name), which the installed binary needs"
    continue
  fi
  grep -qx "$owner" <<<"$depends_names" || fail "the binary needs $name from $owner, which Depends does not name"
done

# 3. The fatal record. fatal_record <debug root or ""> <log copy>: the
# binary's status and standard error in $TMP/fatal.{rc,err}, the day's log
# copied to <log copy>.
fatal_record() {
  rm -rf "$HOME_DIR"
  mkdir -p "$HOME_DIR"
  local user_home rc=0
  user_home=$(getent passwd "$(id -u)" | cut -d: -f6)
  # A line feed alone written to the kernel's host name empties it. The
  # debug files are laid over /usr/lib by a read-only overlay, so the real
  # /usr/lib/debug is neither needed nor touched.
  unshare --uts --mount --propagation private -- sh -c '
    printf "\n" >/proc/sys/kernel/hostname || exit 90
    mount --bind "$1" "$2" || exit 91
    if [ -n "$3" ]; then mount -t overlay overlay -o "lowerdir=$3/usr/lib:/usr/lib" /usr/lib || exit 92; fi
    exec env -u PGHOST -u PGPORT PGUSER=admin "$4" cluster status' \
    sh "$HOME_DIR" "$user_home" "$1" "$installed" >/dev/null 2>"$TMP/fatal.err" </dev/null || rc=$?
  echo "$rc" >"$TMP/fatal.rc"
  cat "$HOME_DIR"/mzAdminLogs/*.log >"$2" 2>/dev/null || true
}

# check_layout <log>: the message, then two lines per call site: the
# function, and a tab, the source path, a colon and the line number.
check_layout() {
  local log=$1 n
  [ "$(head -n1 "$log")" = "No host provided" ] || { fail "the record does not begin with the message: $(cat "$log")"; return; }
  n=$(($(wc -l <"$log") - 1))
  [ "$n" -ge 6 ] && [ $((n % 2)) -eq 0 ] && [ "$n" -le 62 ] || { fail "not 3 to 31 call sites of two lines each: $(cat "$log")"; return; }
  awk 'NR > 1 && NR % 2 == 0 && (/^\t/ || $0 == "") { exit 1 }
       NR > 1 && NR % 2 == 1 && !/^\t[^\t]+:[0-9]+$/ { exit 1 }' "$log" || fail "a call site is not laid out as two lines: $(cat "$log")"
}

for with in dbgsym none; do
  log=$TMP/fatal-$with.log
  if [ "$with" = dbgsym ]; then fatal_record "$dbgroot" "$log"; else fatal_record "" "$log"; fi
  rc=$(cat "$TMP/fatal.rc")
  if [ "$rc" -ne 2 ] || [ "$(cat "$TMP/fatal.err")" != "No host provided" ]; then
    fail "fatal stop ($with): status $rc, error output '$(cat "$TMP/fatal.err")'"
    continue
  fi
  check_layout "$log"
  # The call sites in the tool's own code: function line, then its site.
  own=$(awk 'NR > 1 && NR % 2 == 0 { f = $0 } NR > 1 && NR % 2 == 1 && f ~ /^orvel::/ { print f "\t" substr($0, 2) }' "$log")
  grep -q '^orvel::dbconn::NewDBConn(' <<<"$(sed -n 2p "$log")" || fail "($with) the first call site is not NewDBConn: $(cat "$log")"
  grep -q '^orvel::cmd::run::doSetup()' <<<"$own" || fail "($with) no call site names orvel::cmd::run::doSetup: $(cat "$log")"
  if [ "$with" = dbgsym ]; then
    grep -qE $'^\t(.*/)?src/dbconn/dbconn\\.cpp:[1-9][0-9]*$' <<<"$(sed -n 3p "$log")" ||
      fail "with orvel-dbgsym the first call site is not in src/dbconn/dbconn.cpp: $(cat "$log")"
    if grep -qE $'\tunknown:0$' <<<"$own"; then
      fail "with orvel-dbgsym a call site of the tool's own code has no location: $(cat "$log")"
    fi
  else
    if grep -vqE $'\tunknown:0$' <<<"$own"; then
      fail "without orvel-dbgsym a call site claims a location: $(cat "$log")"
    fi
  fi
done

finish "installed binary and its fatal record with and without orvel-dbgsym"
