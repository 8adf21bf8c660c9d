#!/usr/bin/env bash
# Installs the Debian packages that are missing for one use of this source tree, from the one
# list in debian/control's Build-Depends:
#   dist/install_packages.sh demo   what `make demo` needs: the build, and the demo's Python host
#   dist/install_packages.sh test   what `make test` needs: all of the above, and every suite's tools
#   dist/install_packages.sh ci     what .ci/run needs on the machine itself (mmdebstrap)
# dpkg-query says what is installed; with nothing missing, apt is not called at all. As root it
# runs apt-get, else through sudo where there is one, else it stops with the command to run.
set -euo pipefail
control="$(cd "$(dirname "$0")/.." && pwd)/debian/control"
use=${1:-}

case $use in
  demo) profiles="pkg.quorlin.demo" ;;
  test) profiles="pkg.quorlin.demo pkg.quorlin.dev" ;;
  ci) profiles="pkg.quorlin.ci" ;;
  *)
    echo "usage: dist/install_packages.sh demo|test|ci" >&2
    exit 2
    ;;
esac

# The names of the Build-Depends entries that apply with $profiles active: an entry without a
# restriction applies (but not for ci, which takes only its own), one with restrictions
# <a !b> <c> applies when one of its lists holds (a active and b not, or c active).
wanted() {
  awk -v profiles="$profiles" -v use="$use" '
    /^Build-Depends:/ { field = 1; sub(/^Build-Depends:/, ""); text = $0; next }
    field && /^#/ { next }
    field && /^[ \t]/ { text = text " " $0; next }
    field { exit }
    END {
      split(profiles, list, " ")
      for (i in list) active[list[i]] = 1
      count = split(text, entries, ",")
      for (e = 1; e <= count; e++) {
        entry = entries[e]
        if (entry !~ /[a-z]/) continue
        name = entry
        sub(/^[ \t]+/, "", name)
        sub(/[ \t(<\[:].*$/, "", name)
        restricted = 0; holds = 0
        rest = entry
        while (match(rest, /<[^>]*>/)) {
          restricted = 1
          terms = split(substr(rest, RSTART + 1, RLENGTH - 2), term, " ")
          all = 1
          for (t = 1; t <= terms; t++) {
            negated = sub(/^!/, "", term[t])
            if ((term[t] in active) == negated) all = 0
          }
          if (all) holds = 1
          rest = substr(rest, RSTART + RLENGTH)
        }
        if (restricted ? holds : use != "ci") print name
      }
    }' "$control"
  # What Build-Depends cannot hold: the package build takes build-essential as given, and an
  # entry cannot name another architecture's package (Wine's 32-bit half, for the Windows suite).
  if [ "$use" = test ]; then
    echo build-essential
    echo wine32:i386
  fi
}

# Every installed package, by its name and with its architecture where dpkg gives one
# (wine32:i386), and every name an installed package provides (debhelper-compat).
installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}, ${binary:Package}, ${Provides}\n' \
  2>/dev/null |
  awk '$1 ~ /^.i/ { $1 = ""; n = split($0, names, ","); for (i = 1; i <= n; i++) {
         name = names[i]; sub(/^[ \t]+/, "", name); sub(/[ \t(].*$/, "", name)
         if (name != "") print name } }' | sort -u)

missing=()
foreign=()
for package in $(wanted); do
  if grep -qxF "$package" <<<"$installed"; then continue; fi
  # A node already on the machine is kept: Debian's npm conflicts with other installs of it.
  if [ "$package" = nodejs ] || [ "$package" = npm ]; then
    if command -v node >/dev/null; then continue; fi
  fi
  missing+=("$package")
  case $package in *:*) foreign+=("${package#*:}") ;; esac
done
[ ${#missing[@]} -eq 0 ] && exit 0

# The commands: a missing architecture first, then fresh package lists where there are none
# (or the new architecture has none), then the packages.
commands=()
for arch in $(printf '%s\n' "${foreign[@]}" | sort -u); do
  if ! dpkg --print-foreign-architectures | grep -qxF "$arch"; then
    commands+=("dpkg --add-architecture $arch")
  fi
done
if [ ${#commands[@]} -gt 0 ] || ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
  commands+=("apt-get update")
fi
commands+=("apt-get install -y --no-install-recommends ${missing[*]}")

if [ "$(id -u)" = 0 ]; then
  run=()
elif command -v sudo >/dev/null; then
  run=(sudo)
else
  joined=$(printf ' && %s' "${commands[@]}")
  echo "make $use: missing Debian packages: ${missing[*]}; install them as root with:" \
    "${joined# && }" >&2
  exit 1
fi
echo "make $use: installing the missing Debian packages: ${missing[*]}"
for command in "${commands[@]}"; do
  # shellcheck disable=SC2086 # each command is words without quoting
  "${run[@]}" env DEBIAN_FRONTEND=noninteractive $command
done
