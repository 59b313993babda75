#!/usr/bin/env bash
# Makes the Debian packages from a built tree:
#   make-deb.sh <build dir> <output dir>
# leaves in <output dir>
#   orvel_<version>_<arch>.deb          /usr/bin/orvel (stripped), its manual
#                                        page, bash completion, copyright and
#                                        changelog
#   orvel-dbgsym_<version>_<arch>.deb   the binary's debug information,
#                                        /usr/lib/debug/.build-id/xx/yyyy.debug
# The same build gives byte-identical packages: every time stamp is
# SOURCE_DATE_EPOCH (from the environment, else the time of the source tree's
# last commit, else the changelog's date), owners are root, permissions and
# the order of the files are fixed, and every compressor runs without names,
# times or threads of its own.
#
# The stripped binary keeps its function names as MiniDebugInfo (an
# xz-compressed symbol table in .gnu_debugdata, which the stack trace library
# reads): without orvel-dbgsym the fatal record still names every function,
# only its file and line read "unknown:0".
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 <build dir> <output dir>" >&2; exit 2; }
build=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
debian=$src/packaging/debian

die() { echo "make-deb: $*" >&2; exit 1; }
for tool in cmake dpkg dpkg-deb dpkg-shlibdeps dpkg-parsechangelog dpkg-query objcopy strip nm readelf xz gzip md5sum; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || die "no project version in $build/CMakeCache.txt"
changelog_version=$(dpkg-parsechangelog -l "$debian/changelog" -S Version)
[ "$changelog_version" = "$version" ] ||
  die "packaging/debian/changelog is at $changelog_version, the project at $version: add an entry"
arch=$(dpkg --print-architecture)
maintainer=$(dpkg-parsechangelog -l "$debian/changelog" -S Maintainer)

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null) ||
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$debian/changelog" -S Timestamp)
fi
export SOURCE_DATE_EPOCH
export TZ=UTC LC_ALL=C.UTF-8
umask 022

work=$out/stage
rm -rf "$work"
mkdir -p "$work"
stage=$work/orvel
dbgstage=$work/orvel-dbgsym

# The files as the install rule lays them out under /usr.
DESTDIR=$stage cmake --install "$build" --prefix /usr >"$work/install.log" ||
  { cat "$work/install.log" >&2; die "cmake --install failed"; }
bin=$stage/usr/bin/orvel
[ -x "$bin" ] || die "the install rule left no usr/bin/orvel"

# --- The binary: debug information apart, function names kept, stripped.
build_id=$(readelf -n "$bin" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
[ ${#build_id} -ge 3 ] || die "usr/bin/orvel has no build id (link with -Wl,--build-id)"
debug_file=$dbgstage/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
mkdir -p "$(dirname "$debug_file")"
objcopy --only-keep-debug --compress-debug-sections=zlib "$bin" "$debug_file"
chmod 0644 "$debug_file"

# MiniDebugInfo: the function symbols that the dynamic symbol table lacks,
# alone in an ELF file of their own, xz-compressed into .gnu_debugdata.
nm --format=posix --defined-only --dynamic "$bin" | awk '{ print $1 }' | sort -u >"$work/dynamic-symbols"
nm --format=posix --defined-only "$bin" | awk '$2 ~ /^[TtWw]$/ { print $1 }' | sort -u >"$work/function-symbols"
comm -13 "$work/dynamic-symbols" "$work/function-symbols" >"$work/kept-symbols"
objcopy --strip-debug --remove-section=.gdb_index --remove-section=.comment \
  --keep-symbols="$work/kept-symbols" "$debug_file" "$work/mini-debuginfo"
xz --format=xz --check=crc64 -9 --threads=1 --stdout "$work/mini-debuginfo" >"$work/mini-debuginfo.xz"

strip --remove-section=.comment --remove-section=.note "$bin"
objcopy --add-section .gnu_debugdata="$work/mini-debuginfo.xz" \
  --add-gnu-debuglink="$debug_file" "$bin"

# --- Documentation: the manual page and the changelog compressed without
# names or times, the copyright file as it stands.
doc=$stage/usr/share/doc/orvel
mkdir -p "$doc"
install -m 0644 "$debian/copyright" "$doc/copyright"
gzip -9 --no-name --stdout "$debian/changelog" >"$doc/changelog.gz"
man=$stage/usr/share/man/man1/orvel.1
[ -f "$man" ] || die "the install rule left no usr/share/man/man1/orvel.1"
gzip -9 --no-name "$man"
# The debug package's documentation is the tool's (it depends on that very
# version).
mkdir -p "$dbgstage/usr/share/doc"
ln -s orvel "$dbgstage/usr/share/doc/orvel-dbgsym"

# The size field: every file rounded up to a KiB, and one for every other
# entry, as dpkg-gencontrol counts.
installed_size() {  # installed_size <root>
  find "$1" -mindepth 1 -not -path "$1/DEBIAN*" -printf '%y %s\n' |
    awk '$1 == "f" { n += int(($2 + 1023) / 1024) } $1 != "f" { n += 1 } END { print n + 0 }'
}

# The shared libraries the binary links, as dpkg-shlibdeps names them
# (libpq is loaded on first use, so it cannot see it: it is named below at
# the version of the libpq-dev this was built with, or later).
mkdir -p "$work/shlibdeps/debian"
printf 'Source: orvel\n\nPackage: orvel\nArchitecture: any\n' >"$work/shlibdeps/debian/control"
shlibs=$(cd "$work/shlibdeps" && dpkg-shlibdeps -O -e"$bin" 2>"$work/shlibdeps.log") ||
  { cat "$work/shlibdeps.log" >&2; die "dpkg-shlibdeps failed"; }
shlibs=${shlibs#shlibs:Depends=}
libpq_version=$(dpkg-query -W -f='${Version}' libpq-dev 2>/dev/null) || die "libpq-dev is not installed"
depends="$shlibs, libpq5 (>= $libpq_version), openssh-client, rsync"

mkdir -p "$stage/DEBIAN" "$dbgstage/DEBIAN"
{
  echo "Package: orvel"
  echo "Version: $version"
  echo "Architecture: $arch"
  echo "Maintainer: $maintainer"
  echo "Installed-Size: $(installed_size "$stage")"
  echo "Depends: $depends"
  echo "Section: admin"
  echo "Priority: optional"
  cat "$debian/description"
} >"$stage/DEBIAN/control"
{
  echo "Package: orvel-dbgsym"
  echo "Source: orvel"
  echo "Version: $version"
  echo "Auto-Built-Package: debug-symbols"
  echo "Architecture: $arch"
  echo "Maintainer: $maintainer"
  echo "Installed-Size: $(installed_size "$dbgstage")"
  echo "Depends: orvel (= $version)"
  echo "Section: debug"
  echo "Priority: optional"
  echo "Description: debug symbols for orvel"
  echo "Build-Ids: $build_id"
} >"$dbgstage/DEBIAN/control"

# Checksums, permissions and time stamps, then the archives.
for root in "$stage" "$dbgstage"; do
  (cd "$root" && find . -type f -not -path './DEBIAN/*' -printf '%P\n' | LC_ALL=C sort | xargs -r md5sum) \
    >"$root/DEBIAN/md5sums"
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod 0644 {} +
  chmod 0755 "$root"/usr/bin/* 2>/dev/null || true
  find "$root" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
done

deb=$out/orvel_${version}_${arch}.deb
dbgsym=$out/orvel-dbgsym_${version}_${arch}.deb
rm -f "$deb" "$dbgsym"
dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$stage" "$deb" >/dev/null
dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$dbgstage" "$dbgsym" >/dev/null
rm -rf "$work"
echo "$deb"
echo "$dbgsym"
