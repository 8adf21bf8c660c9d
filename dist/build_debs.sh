#!/usr/bin/env bash
# Builds the Debian source package and the binary packages of this source tree with
# dpkg-buildpackage, and leaves them in OUT: dist/build_debs.sh OUT [JOBS]. The source package is
# 3.0 (quilt): the upstream tarball quorlin_VERSION.orig.tar.xz (the tracked files but debian/),
# debian/ as quorlin_VERSION-REVISION.debian.tar.xz, the .dsc and a source-only .changes (with
# its own _source.buildinfo) beside the full one. dpkg-buildpackage writes into the tree it builds and beside it, so it builds
# OUT/source/quorlin-VERSION, unpacked from the tarball with debian/ added.
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd -P)
mkdir -p "$1"
out=$(cd "$1" && pwd)
jobs=${2:-4}

# The upstream version is the project's; debian/changelog adds the Debian revision to it.
version=$(sed -n 's/^project(quorlin VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
packaged=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
if [ "${packaged%-*}" != "$version" ]; then
    echo "build_debs.sh: debian/changelog is at $packaged, the project at $version" >&2
    exit 1
fi
# Every date in the packages is the changelog's: the same tree gives the same bytes.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Timestamp)
export SOURCE_DATE_EPOCH

work="$out/source"
rm -rf "$work" "$out"/quorlin_* "$out"/*.deb
mkdir -p "$work/files"
# The tracked and new files (no builds) of a git checkout, or in a tree of no checkout of its
# own (such as one unpacked from the source package) everything but builds.
if [ "$(git -C "$source" rev-parse --show-toplevel 2>/dev/null)" = "$source" ]; then
    (cd "$source" && git ls-files -z --cached --others --exclude-standard) |
        tar -C "$source" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$work/files" -xf -
else
    tar -C "$source" --exclude='./build*' --exclude=./.git --exclude=./.pc -cf - . |
        tar -C "$work/files" -xf -
fi
# No mode of the build's umask or checkout reaches the tarballs.
chmod -R go-w "$work/files"
mv "$work/files" "$work/quorlin-$version"
orig="$work/quorlin_$version.orig.tar.xz"
tar -C "$work" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    --clamp-mtime --exclude="quorlin-$version/debian" -cf - "quorlin-$version" |
    xz -T1 -6 >"$orig"
tree="$work/quorlin-$version"

# The source-only upload is a build of its own: after the full build, debian/files (which
# dpkg-genchanges lists) holds the binary build's .buildinfo and packages. It writes the same
# .dsc and tarballs again, byte for byte.
(cd "$tree" && dpkg-buildpackage -us -uc -j"$jobs" >"$work/build.log" 2>&1 &&
    dpkg-buildpackage -S -us -uc >>"$work/build.log" 2>&1) || {
    tail -n 60 "$work/build.log" >&2
    echo "build_debs.sh: dpkg-buildpackage failed; the whole log is $work/build.log" >&2
    exit 1
}
mv "$work"/*.deb "$work"/quorlin_* "$out"/
ls "$out"/*.deb "$out"/quorlin_*
