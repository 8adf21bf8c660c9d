#!/usr/bin/env bash
# Builds the Debian packages of this source tree with dpkg-buildpackage and leaves the .debs in
# OUT: dist/build_debs.sh OUT [JOBS]. dpkg-buildpackage writes into the tree it builds and
# beside it, so it builds a copy, OUT/source/quorlin-VERSION (tracked and new files, no builds).
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
jobs=${2:-4}

# The version is the project's, and debian/changelog names it as it is (a native package).
version=$(sed -n 's/^project(quorlin VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
packaged=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
if [ "${packaged%-*}" != "$version" ]; then
    echo "build_debs.sh: debian/changelog is at $packaged, the project at $version" >&2
    exit 1
fi

work="$out/source"
tree="$work/quorlin-$version"
rm -rf "$work" "$out"/*.deb
mkdir -p "$tree"
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$source" && git ls-files -z --cached --others --exclude-standard) |
        tar -C "$source" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$tree" -xf -
else
    tar -C "$source" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$tree" -xf -
fi

(cd "$tree" && dpkg-buildpackage -b -us -uc -j"$jobs" >"$work/build.log" 2>&1) || {
    tail -n 60 "$work/build.log" >&2
    echo "build_debs.sh: dpkg-buildpackage failed; the whole log is $work/build.log" >&2
    exit 1
}
mv "$work"/*.deb "$out"/
ls "$out"/*.deb
