#!/usr/bin/env bash
# Builds the Debian packages as `make package` does and checks them as a distribution and a
# downstream developer would: the source package, their fields, lintian, the unpacked files (multiarch directories,
# copyright, changelog, manual pages, hardening, no rpath, working links in the docs), the
# tools' --version, consumers built against them, and dpkg-shlibdeps on those consumers.
#   check_debs.sh SOURCE_DIR WORK CONSUMER_SOURCE CC VERSION
set -euo pipefail
source=$1 work=$2 consumer=$3 cc=$4 version=$5
here=$(cd "$(dirname "$0")" && pwd)
fail() {
    echo "check_debs.sh: $*" >&2
    exit 1
}
rm -rf "$work"
"$source/dist/build_debs.sh" "$work/debs" 4 >/dev/null
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=usr/lib/$triplet
revision=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
deb() { echo "$work"/debs/"$1"_"$revision"_*.deb; }

# The source package: the upstream tarball, debian/'s, the .dsc and a source-only .changes.
for file in "quorlin_$version.orig.tar.xz" "quorlin_$revision.debian.tar.xz" "quorlin_$revision.dsc" \
    "quorlin_${revision}_source.changes"; do
    [ -f "$work/debs/$file" ] || fail "no $file in $(ls "$work/debs")"
done
# The source-only .changes lists the source package and its own .buildinfo, nothing of the binary
# build, and every file it lists is as it says.
listed=$(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]* [^ ]* [^ ]* //p' \
    "$work/debs/quorlin_${revision}_source.changes")
[ "$(sort <<<"$listed")" = "$(printf '%s\n' "quorlin_$revision.debian.tar.xz" "quorlin_$revision.dsc" \
    "quorlin_${revision}_source.buildinfo" "quorlin_$version.orig.tar.xz")" ] ||
    fail "the source-only .changes lists: $listed"
(cd "$work/debs" && sums=$(sed -n '/^Checksums-Sha256:/,/^[^ ]/s/^ \([0-9a-f]\{64\}\) [0-9]* /\1  /p' \
    "quorlin_${revision}_source.changes") && sha256sum --quiet -c <<<"$sums") ||
    fail "a file differs from the source-only .changes"
upstream_files=$(tar -tJf "$work/debs/quorlin_$version.orig.tar.xz")
! grep -q "^quorlin-$version/debian/" <<<"$upstream_files" || fail "the upstream tarball holds debian/"

# The fields of each package.
field() { dpkg-deb --field "$(deb "$1")" "$2"; }
for package in libquorlin0 libquorlin-client0 libquorlin-dev quorlin-tools; do
    [ -f "$(deb $package)" ] || fail "no package $package in $(ls "$work/debs")"
    field $package Maintainer | grep -qv "@localhost" || fail "$package: maintainer $(field $package Maintainer)"
    [ -n "$(field $package Description | sed 1d)" ] || fail "$package: no extended description"
done
for package in libquorlin0 libquorlin-client0 libquorlin-dev; do
    [ "$(field $package Multi-Arch)" = same ] || fail "$package is not Multi-Arch: same"
done
[ "$(field libquorlin-dev Section)" = libdevel ] || fail "libquorlin-dev is in $(field libquorlin-dev Section)"
full=$(field libquorlin0 Version)
for runtime in libquorlin0 libquorlin-client0; do
    field libquorlin-dev Depends | grep -q "$runtime (= $full)" ||
        fail "libquorlin-dev depends on $(field libquorlin-dev Depends)"
done

# lintian, when installed, on the source package and every binary one: no tag at all (what
# remains is overridden with its reason).
if command -v lintian >/dev/null; then
    lintian -EvIL +pedantic "$work/debs/quorlin_$revision.dsc" "$work"/debs/*.deb \
        >"$work/lintian.log" 2>&1 || true
    if grep -E "^[EWIPX]: " "$work/lintian.log"; then
        fail "lintian tags the packages"
    fi
    echo "lintian: no tags"
else
    echo "lintian not installed: left out"
fi

# The unpacked packages.
root=$work/root
for package in libquorlin0 libquorlin-client0 libquorlin-dev quorlin-tools; do
    dpkg-deb -x "$(deb $package)" "$root"
    docs=$root/usr/share/doc/$package
    grep -q "^License: Expat" "$docs/copyright" || fail "$package: no MIT licence in its copyright"
    [ -f "$docs/changelog.Debian.gz" ] || fail "$package: no changelog.Debian.gz"
done
for file in "$libdir/libquorlin.so.0" "$libdir/libquorlin-client.so.0" usr/bin/quorlin-host \
    usr/bin/quorlin-send; do
    [ -e "$root/$file" ] || fail "not in the packages: $file"
done
for program in "$root"/usr/bin/* "$root/$libdir"/lib*.so.0; do
    dynamic=$(readelf -d "$program")
    ! grep -qE "RPATH|RUNPATH" <<<"$dynamic" || fail "$program has an rpath"
    grep -q "BIND_NOW" <<<"$dynamic" || fail "$program is not linked with -z now"
done
# Every tool answers --version and has a manual page.
for tool in $(ls "$root/usr/bin"); do
    first=$(LD_LIBRARY_PATH="$root/$libdir" "$root/usr/bin/$tool" --version | head -n 1)
    [ "$first" = "$tool $version" ] || fail "$tool --version prints $first"
    page=$root/usr/share/man/man1/$tool.1.gz
    warnings=$(zcat "$page" | groff -ww -z -man 2>&1)
    [ -z "$warnings" ] || fail "groff warns about $tool.1: $warnings"
    rendered=$(MANWIDTH=80 man -l "$page" 2>&1)
    grep -q "$tool $version" <<<"$rendered" || fail "man -l $tool.1 gives: $rendered"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" "SEE ALSO"; do
        grep -q "^$section" <<<"$rendered" || fail "$tool.1 has no $section section"
    done
done
# A section 3 page of each library function, in libquorlin-dev.
dev_files=$(dpkg-deb -c "$(deb libquorlin-dev)")
for function in $(cat "$here/../abi/exports.txt" "$here/../abi/client_exports.txt"); do
    page=$root/usr/share/man/man3/$function.3.gz
    grep -q "man3/$function.3.gz" <<<"$dev_files" ||
        fail "libquorlin-dev has no page $function(3)"
    rendered=$(MANWIDTH=80 man -l "$page" 2>&1)
    for section in NAME SYNOPSIS DESCRIPTION "RETURN VALUE" "SEE ALSO"; do
        grep -q "^$section" <<<"$rendered" || fail "$function(3) has no $section section"
    done
    grep -q "$function(" <<<"$rendered" || fail "$function(3) does not describe $function"
done
# Every installed file that a manual page or an installed document names is there.
for document in "$root"/usr/share/man/man*/*.gz "$root"/usr/share/doc/*/*.md; do
    for path in $( (zcat -f "$document" | sed 's/\\-/-/g') | grep -o '/usr/share/doc/[A-Za-z0-9._/-]*[A-Za-z0-9]'); do
        [ -e "$root$path" ] || fail "$document names $path, which no package installs"
    done
done
# Every relative link of the installed documents leads to a file beside them.
for document in "$root"/usr/share/doc/*/*.md; do
    for target in $(grep -o '](\([^)#:]*\))' "$document" | sed 's/^](\(.*\))$/\1/'); do
        [ -e "$(dirname "$document")/$target" ] || fail "$document links to missing $target"
    done
done

# quorlin-host's service: systemd-analyze verify and security, not enabled on install.
"$here/check_service.sh" "$(deb quorlin-tools)" "$work/service"

"$here/check_consumers.sh" "$root/usr" "lib/$triplet" "$work/consumers" "$consumer" "$cc" "" system

# A downstream package's dependencies on the libraries, from their shlibs and symbols files.
shlibs=$work/shlibs
mkdir -p "$shlibs/debian"
printf 'Source: consumer\n\nPackage: consumer\nArchitecture: any\n' >"$shlibs/debian/control"
for runtime in libquorlin0 libquorlin-client0; do
    dpkg-deb -R "$(deb $runtime)" "$shlibs/$runtime"
done
depends=$(cd "$shlibs" && dpkg-shlibdeps -O -Slibquorlin0 -Slibquorlin-client0 \
    -l"$root/$libdir" "$work/consumers/cmake-OFF/consumer" \
    "$work/consumers/cmake-ON/client_consumer" 2>/dev/null)
for runtime in libquorlin0 libquorlin-client0; do
    grep -q "$runtime (>= $version)" <<<"$depends" || fail "dpkg-shlibdeps gives $depends"
done
echo "dpkg-shlibdeps: $depends"

# Reproducible: the source package unpacked in another directory and built again there, later
# and in another time zone, gives the same bytes, source and binary packages alike.
again=$work/again/from/the/source/package
mkdir -p "$again"
(cd "$again" && dpkg-source -x "$work/debs/quorlin_$revision.dsc" >/dev/null 2>&1) ||
    fail "dpkg-source -x failed on quorlin_$revision.dsc"
TZ=Pacific/Kiritimati "$again/quorlin-$version/dist/build_debs.sh" "$again/out" 4 >/dev/null
for file in "$work"/debs/*.deb "$work/debs/quorlin_$revision.dsc" "$work"/debs/quorlin_*.tar.xz; do
    cmp "$file" "$again/out/$(basename "$file")" ||
        fail "$(basename "$file") differs when built in $again (diffoscope shows how)"
done
echo "reproducible: $(cd "$work/debs" && ls *.deb quorlin_*.dsc quorlin_*.tar.xz | wc -l) files the same"
