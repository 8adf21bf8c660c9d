#!/usr/bin/env bash
# quorlin-host's service as quorlin-tools installs it: the unit and its environment file (a
# conffile) are there, systemd-analyze verify finds nothing, systemd-analyze security rates its
# exposure 2.0 or lower ("OK"), and installing the package neither enables nor starts it.
#   check_service.sh QUORLIN_TOOLS_DEB WORK
set -euo pipefail
deb=$1 work=$2
fail() {
    echo "check_service.sh: $*" >&2
    exit 1
}
command -v systemd-analyze >/dev/null || {
    echo "systemd-analyze not installed: the service's checks are left out"
    exit 0
}
rm -rf "$work"
root=$work/root
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
unit=$root/lib/systemd/system/quorlin-host.service
[ -f "$unit" ] || fail "no lib/systemd/system/quorlin-host.service in $deb"
grep -qx /etc/default/quorlin-host "$work/control/conffiles" ||
    fail "/etc/default/quorlin-host is not a conffile: $(cat "$work/control/conffiles")"
grep -q '^QUORLIN_HOST_OPTIONS=' "$root/etc/default/quorlin-host" ||
    fail "/etc/default/quorlin-host sets no QUORLIN_HOST_OPTIONS"

# verify looks for the program and the manual page the unit names: those of the package.
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/quorlin-host.service"
grep -q "^ExecStart=$root/usr/bin/quorlin-host " "$work/quorlin-host.service" ||
    fail "the unit does not start /usr/bin/quorlin-host"
if ! found=$(MANPATH=$root/usr/share/man systemd-analyze verify "$work/quorlin-host.service" 2>&1) ||
    [ -n "$found" ]; then
    fail "systemd-analyze verify: $found"
fi
echo "systemd-analyze verify: clean"

rating=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1 | tail -n 1)
score=$(sed -n 's/.*Overall exposure level for quorlin-host.service: \([0-9.]*\) .*/\1/p' <<<"$rating")
[ -n "$score" ] || fail "systemd-analyze security gives: $rating"
awk -v score="$score" 'BEGIN { exit !(score <= 2.0) }' || fail "exposure $rating (2.0 at most)"
echo "systemd-analyze security: $rating"

# Installed, neither enabled nor started: the one enable, if any, is for an upgrade where it was
# installed and enabled before (dh_installsystemd --no-enable puts it under "debian-installed"),
# and the scripts start it only through deb-systemd-invoke, which starts enabled units only.
if grep -q "deb-systemd-helper enable" "$work/control/postinst"; then
    grep -q "deb-systemd-helper debian-installed 'quorlin-host.service'" "$work/control/postinst" ||
        fail "postinst enables the service on a first installation"
fi
for script in preinst postinst; do
    [ -f "$work/control/$script" ] || continue
    ! grep -qE "systemctl .*(start|enable)" "$work/control/$script" ||
        fail "$script starts or enables the service with systemctl"
done
echo "quorlin-host.service: installed, not enabled, not started"
