#!/usr/bin/env bash
# The Debian packages made from a build, checked the way Debian would:
#   package_test.sh <build dir> <version>
# 1. packaging/make-deb.sh makes orvel_<version>_<arch>.deb and
#    orvel-dbgsym_<version>_<arch>.deb; lintian reports no error and no
#    warning on either (any E: or W: line fails the test).
# 2. The fields: name, version, section, a maintainer, an extended
#    description, versioned dependencies (libpq5 at least at the version of
#    the libpq-dev it was built with, libc6 from dpkg-shlibdeps), ssh and
#    rsync, and no dependency on an essential package such as bash.
# 3. The files: only under /usr; a stripped binary that still carries a
#    build id and its function names (.gnu_debugdata); the manual page, the
#    bash completion, copyright and changelog (the page and the changelog at
#    this version); the debug package holds the binary's debug information
#    under its build id.
# 4. Packaging one build twice gives byte-identical files.
# Exit 77 (skipped) where the Debian tools are missing.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build=$(realpath "$1")
version=$2
for tool in dpkg-deb dpkg dpkg-shlibdeps lintian readelf file; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done
arch=$(dpkg --print-architecture)

# 1. The packages and lintian.
make_packages "$build"
[ "$(basename "$DEB")" = "orvel_${version}_${arch}.deb" ] || fail "package file is named $(basename "$DEB")"
[ "$(basename "$DBGSYM")" = "orvel-dbgsym_${version}_${arch}.deb" ] || fail "debug package is named $(basename "$DBGSYM")"
rc=0
# lintian leaves scratch files in $TMPDIR: the test's own, removed with it.
TMPDIR=$TMP lintian --info --tag-display-limit 0 --fail-on error,warning "$DEB" "$DBGSYM" >"$TMP/lintian.out" 2>"$TMP/lintian.err" || rc=$?
if grep -q '^[EW]: ' "$TMP/lintian.out"; then
  fail "lintian: $(grep '^[EW]: ' "$TMP/lintian.out")"
elif [ "$rc" -ne 0 ]; then
  fail "lintian ended with status $rc: $(cat "$TMP/lintian.out" "$TMP/lintian.err")"
fi

# 2. The fields.
field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$DEB" Package)" = orvel ] || fail "package name is '$(field "$DEB" Package)'"
[ "$(field "$DEB" Version)" = "$version" ] || fail "package version is '$(field "$DEB" Version)'"
[ "$(field "$DEB" Section)" = admin ] || fail "section is '$(field "$DEB" Section)'"
[[ $(field "$DEB" Maintainer) =~ ^[^@]+\ \<[^@\ ]+@[^@\ ]+\.[a-z]+\>$ ]] || fail "maintainer is '$(field "$DEB" Maintainer)'"
[ "$(field "$DEB" Description | wc -l)" -ge 3 ] || fail "no extended description: $(field "$DEB" Description)"
depends=$(field "$DEB" Depends)
# One "name (constraint)" a line.
depends_lines=$(tr ',' '\n' <<<"$depends" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//')
libpq_dev=$(dpkg-query -W -f='${Version}' libpq-dev)
grep -qxF "libpq5 (>= $libpq_dev)" <<<"$depends_lines" || fail "Depends wants libpq5 (>= $libpq_dev): $depends"
grep -qx 'libc6 (>= [0-9.~]*)' <<<"$depends_lines" || fail "Depends lacks a versioned libc6: $depends"
for needed in openssh-client rsync; do
  grep -qx "$needed" <<<"$depends_lines" || fail "Depends lacks $needed: $depends"
done
while read -r name; do
  [ "$(dpkg-query -W -f='${Essential}' "$name" 2>/dev/null)" != yes ] || fail "Depends names the essential $name: $depends"
done < <(sed 's/ .*//' <<<"$depends_lines")
[ "$(field "$DBGSYM" Package)" = orvel-dbgsym ] || fail "debug package name is '$(field "$DBGSYM" Package)'"
[ "$(field "$DBGSYM" Depends)" = "orvel (= $version)" ] || fail "debug package Depends: $(field "$DBGSYM" Depends)"

# 3. The files.
root=$TMP/root
dbgroot=$TMP/dbgroot
dpkg -x "$DEB" "$root"
dpkg -x "$DBGSYM" "$dbgroot"
for r in "$root" "$dbgroot"; do
  outside=$(cd "$r" && find . -mindepth 1 -maxdepth 1 ! -name usr)
  [ -z "$outside" ] || fail "$(basename "$r") installs outside /usr: $outside"
done
for f in usr/bin/orvel usr/share/man/man1/orvel.1.gz usr/share/bash-completion/completions/orvel \
  usr/share/doc/orvel/copyright usr/share/doc/orvel/changelog.gz; do
  [ -f "$root/$f" ] || fail "the package lacks /$f"
done
bin=$root/usr/bin/orvel
if [ -f "$bin" ]; then
  [[ $(file -b "$bin") == *", stripped"* ]] || fail "usr/bin/orvel is not stripped: $(file -b "$bin")"
  sections=$(readelf -S -W "$bin")
  if grep -q ' \.debug_info ' <<<"$sections"; then fail "usr/bin/orvel still has .debug_info"; fi
  if grep -q ' \.symtab ' <<<"$sections"; then fail "usr/bin/orvel still has a full symbol table"; fi
  grep -q ' \.gnu_debugdata ' <<<"$sections" || fail "usr/bin/orvel lacks .gnu_debugdata (its function names)"
  build_id=$(readelf -n "$bin" | sed -n 's/^ *Build ID: *//p')
  if [ -z "$build_id" ]; then
    fail "usr/bin/orvel has no build id"
  else
    debug_file=$dbgroot/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
    if [ -f "$debug_file" ]; then
      # (readelf complains that a debug file's program interpreter is empty.)
      grep -q ' \.debug_info ' <<<"$(readelf -S -W "$debug_file" 2>/dev/null)" || fail "$debug_file has no .debug_info"
      [ "$(readelf -n "$debug_file" 2>/dev/null | sed -n 's/^ *Build ID: *//p')" = "$build_id" ] ||
        fail "$debug_file has another build id"
    else
      fail "the debug package lacks /usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug: $(cd "$dbgroot" && find . -type f)"
    fi
    [ "$(field "$DBGSYM" Build-Ids)" = "$build_id" ] || fail "debug package Build-Ids: $(field "$DBGSYM" Build-Ids)"
  fi
  # Hardening as lintian sees it, and relocations bound at start-up.
  grep -q 'BIND_NOW\|FLAGS.*NOW' <<<"$(readelf -d "$bin")" || fail "usr/bin/orvel is not linked with -z now"
  grep -q GNU_RELRO <<<"$(readelf -l "$bin")" || fail "usr/bin/orvel has no RELRO segment"
  grep -q 'DYN (Position-Independent Executable file)' <<<"$(readelf -h "$bin")" || fail "usr/bin/orvel is not a PIE"
fi
# The manual page speaks of this version and no other.
page_versions=$(zcat "$root/usr/share/man/man1/orvel.1.gz" | grep -oE '\b[0-9]+\.[0-9]+\.[0-9]+\b' | sort -u || true)
[ "$page_versions" = "$version" ] || fail "the manual page names the versions $(echo $page_versions), not $version"
first_entry=$(zcat "$root/usr/share/doc/orvel/changelog.gz" | sed -n 1p)
[[ $first_entry == "orvel ($version) "* ]] || fail "the changelog's first entry is not $version: $first_entry"

# 4. The same build packaged again.
first=$TMP/first
mkdir -p "$first"
cp "$DEB" "$DBGSYM" "$first/"
make_packages "$build"
for f in "$DEB" "$DBGSYM"; do
  cmp -s "$f" "$first/$(basename "$f")" || fail "packaging the same build twice gave two different $(basename "$f")"
done

finish "$(basename "$DEB") and $(basename "$DBGSYM"): Depends: $depends"
