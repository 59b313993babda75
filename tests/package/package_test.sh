#!/usr/bin/env bash
# The installable forms of the built tool, checked the way an administrator
# would use them:
#   package_test.sh <build dir> <version>
# 1. `cmake --install` into a fresh prefix puts a working orvel in <prefix>/bin.
# 2. cpack builds orvel_<version>_<arch>.deb; its Depends names libpq, the
#    programs the tool runs (ssh, rsync, bash) and the package of every shared
#    library the installed binary links.
# 3. The package unpacked into a temporary root (dpkg -x) holds only
#    usr/bin/orvel and friends under usr/, and that binary runs, libpq
#    (loaded on first use) included.
# Exit 77 (skipped) where the Debian tools are missing.
set -euo pipefail

build=$(realpath "$1")
version=$2
for tool in cpack dpkg-deb dpkg dpkg-shlibdeps ldd readelf; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvel-package-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

export HOME=$tmp/home
mkdir -p "$HOME"
# The tool writes its daily log under the home directory that the user
# database gives, not under $HOME: every run of it here goes through
# private-home, which gives this user a home in $tmp for that run.
private_home=$(dirname "$(realpath "$0")")/../fixtures/private-home
orvel_run() { "$private_home" "$tmp/private" -- "$@"; }
if [ "$(orvel_run getent passwd "$(id -u)" | cut -d: -f6)" != "$tmp/private/home" ]; then
  echo "SKIP: cannot give the tool a private home (needs root or user namespaces)"
  exit 77
fi

expect_version() {  # expect_version <binary>
  local out rc=0
  out=$(orvel_run "$1" --version 2>"$tmp/stderr") || rc=$?
  if [ "$rc" -ne 0 ] || [ "$out" != "ORVEL version $version" ]; then
    fail "$1 --version: status $rc, output '$out', error output '$(cat "$tmp/stderr")'"
  fi
}

# 1. cmake --install
cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "cmake --install"; }
if [ -x "$tmp/prefix/bin/orvel" ]; then
  expect_version "$tmp/prefix/bin/orvel"
else
  fail "cmake --install left no $tmp/prefix/bin/orvel"
fi

# 2. cpack and the package's metadata
if ! (cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1); then
  cat "$tmp/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi
deb=$tmp/pkg/orvel_${version}_$(dpkg --print-architecture).deb
if [ ! -f "$deb" ]; then
  echo "FAIL: no $deb; cpack made: $(ls "$tmp/pkg")" >&2
  exit 1
fi
[ "$(dpkg-deb -f "$deb" Package)" = orvel ] || fail "package name is '$(dpkg-deb -f "$deb" Package)'"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is '$(dpkg-deb -f "$deb" Version)'"
depends=$(dpkg-deb -f "$deb" Depends)
# The package names in Depends, one a line, without version constraints.
depends_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*)//; s/:.*//; s/[[:space:]]//g' | grep -v '^$' | sort -u)
has_dependency() { grep -qx "$1" <<<"$depends_names"; }
for needed in libpq5 openssh-client rsync bash; do
  has_dependency "$needed" || fail "Depends lacks $needed: $depends"
done

# 3. dpkg -x into a temporary root, then the installed binary itself
root=$tmp/root
dpkg -x "$deb" "$root"
outside=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$outside" ] || fail "the package installs outside /usr: $outside"
installed=$root/usr/bin/orvel
if [ ! -x "$installed" ]; then
  echo "FAIL: the package holds no usr/bin/orvel: $(cd "$root" && find . -type f)" >&2
  exit 1
fi
expect_version "$installed"
help=$(orvel_run "$installed" cluster --help 2>&1) || fail "orvel cluster --help: status $?"
grep -q 'status' <<<"$help" || fail "orvel cluster --help does not list status: $help"

# libpq is loaded on first use, not linked: a cluster command against a port
# where nothing listens must get as far as the connection failure (status 1),
# not stop on a library it cannot load (status 2).
rc=0
orvel_run env -u PGPASSFILE -u PGDATABASE PGHOST=127.0.0.1 PGPORT=1 PGUSER=orvel_package_test \
  "$installed" cluster status >"$tmp/status.out" 2>"$tmp/status.err" </dev/null || rc=$?
if [ "$rc" -ne 1 ] || ! grep -q '^ERROR: Could not connect to MZDB\.$' "$tmp/status.err"; then
  fail "orvel cluster status against a closed port: status $rc, error output: $(cat "$tmp/status.err")"
fi

# Every shared library the installed binary links directly must come from a
# package that Depends names (what those libraries need in turn is their
# packages' business).
needed=$(readelf -d "$installed" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p')
[ -n "$needed" ] || fail "readelf finds no NEEDED entry in $installed"
resolved=$(ldd "$installed")
for name in $needed; do
  # "name => path" for a library; the program loader is listed by its path.
  lib=$(awk -v n="$name" '$1 == n && $2 == "=>" { print $3 } $1 ~ ("/" n "$") { print $1 }' <<<"$resolved" | head -n1)
  if [ -z "$lib" ] || [ ! -e "$lib" ]; then
    fail "the installed binary needs $name, which does not resolve: $resolved"
    continue
  fi
  owner=
  for candidate in "$lib" "$(readlink -f "$lib")" "${lib#/usr}" "/usr${lib}"; do
    owner=$(dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1) && [ -n "$owner" ] && break
    owner=
  done
  if [ -z "$owner" ]; then
    fail "no package owns $lib ($name), which the installed binary needs"
    continue
  fi
  has_dependency "$owner" || fail "the binary needs $name from $owner, which Depends does not name: $depends"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $(basename "$deb") ok: Depends: $depends"
