#!/usr/bin/env bash
# Proves the source package complete: builds its .dsc alone in a fresh Debian root (mmdebstrap,
# bookworm with its updates, build-essential only), where `apt-get build-dep` on the .dsc
# installs what Build-Depends names, then dpkg-source -x and dpkg-buildpackage; and compares
# the binary packages with those of `make package` beside the .dsc (cmp). Needs root, mmdebstrap
# and the Debian mirror; about two minutes.
#   dist/build_in_fresh_root.sh PACKAGES_DIR (such as build/packages)
set -euo pipefail
packages=$(cd "$1" && pwd)
dsc=$(ls "$packages"/quorlin_*.dsc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/out"
cp "$dsc" "$work/in/"
for file in $(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]* [0-9]* //p' "$dsc"); do
    cp "$packages/$file" "$work/in/"
done
name=$(basename "$dsc")
mirror=http://deb.debian.org
mmdebstrap --variant=buildd --quiet \
    --customize-hook="mkdir -p \"\$1/build\" && cp $work/in/* \"\$1/build/\"" \
    --customize-hook="chroot \"\$1\" sh -c 'cd /build && apt-get update -q >/dev/null &&
        apt-get build-dep -y -q ./$name >build-dep.log && dpkg-source -x $name >/dev/null &&
        cd quorlin-*/ && dpkg-buildpackage -us -uc -b >../build.log 2>&1'" \
    --customize-hook="cp \"\$1\"/build/*.deb \"\$1\"/build/build-dep.log $work/out/" \
    bookworm /dev/null "deb $mirror/debian bookworm main" \
    "deb $mirror/debian bookworm-updates main" "deb $mirror/debian-security bookworm-security main"
grep "newly installed" "$work/out/build-dep.log"
status=0
for deb in "$packages"/*.deb; do
    if cmp -s "$deb" "$work/out/$(basename "$deb")"; then
        echo "the same: $(basename "$deb")"
    else
        echo "DIFFERS: $(basename "$deb")"
        status=1
    fi
done
exit $status
