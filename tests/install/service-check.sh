#!/usr/bin/env bash
# Checks the server's systemd unit and options file in an unpacked Debian
# package:
#   - systemd-analyze verify passes with nothing to say (on a copy whose
#     program is the unpacked one; the manual page is checked once installed);
#   - it runs as a user of its own with NoNewPrivileges, ProtectSystem=strict,
#     ProtectHome, PrivateTmp, restarts on failure, reads its options from
#     /etc/default/ostreltest-serve (a conffile), and holds no capability but
#     CAP_NET_BIND_SERVICE;
#   - the package enables nothing: no link under etc/, no systemctl enable or
#     start in a maintainer script;
#   - its command line, with the shipped options file, in a network namespace
#     of its own on the unpacked simulated library, listens on 127.0.0.1 only,
#     the portmapper's port 111 included.
#   service-check.sh <unpacked package> <the .deb>
set -euo pipefail
fail() { echo "FAIL: $*"; exit 1; }
root=$1 deb=$2
unit=$root/usr/lib/systemd/system/ostreltest-serve.service
options=$root/etc/default/ostreltest-serve
[ -f "$unit" ] || fail "no usr/lib/systemd/system/ostreltest-serve.service"
[ -f "$options" ] || fail "no etc/default/ostreltest-serve"
work=$(mktemp -d)
server=
cleanup() { [ -z "$server" ] || kill "$server" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

mkdir "$work/unit"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/unit/ostreltest-serve.service"
systemd-analyze verify --man=no "$work/unit/ostreltest-serve.service" >"$work/verify" 2>&1 ||
    { cat "$work/verify"; fail "systemd-analyze verify"; }
[ ! -s "$work/verify" ] || { cat "$work/verify"; fail "systemd-analyze verify complains"; }
echo "systemd-analyze verify: ostreltest-serve.service passes"

# The unit's settings as systemd reads them: the last assignment of each key.
setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
for expected in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
    Restart=on-failure CapabilityBoundingSet=CAP_NET_BIND_SERVICE AmbientCapabilities=CAP_NET_BIND_SERVICE \
    EnvironmentFile=-/etc/default/ostreltest-serve 'ExecStart=/usr/bin/ostreltest-cli serve $SERVE_OPTIONS' \
    WantedBy=multi-user.target; do
    [ "$(setting "${expected%%=*}")" = "${expected#*=}" ] || fail "the unit has ${expected%%=*}=$(setting "${expected%%=*}"), not ${expected#*=}"
done
! grep -Eq '^(User|Group)=root$' "$unit" || fail "the unit runs as root"
echo "it runs sandboxed as a user of its own, with CAP_NET_BIND_SERVICE only, restarted on failure"

dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$work" ./conffiles
grep -Fxq /etc/default/ostreltest-serve "$work/conffiles" || fail "/etc/default/ostreltest-serve is not a conffile"
[ -z "$(find "$root/etc" -path '*/systemd/*')" ] || fail "the package ships links under etc/systemd (enabled)"
mkdir "$work/control" && dpkg-deb -e "$deb" "$work/control"
! grep -Eqs '(systemctl|deb-systemd-invoke|deb-systemd-helper) +(--[a-z-]+ +)*(enable|start|unmask)' "$work"/control/*inst ||
    fail "a maintainer script enables or starts the server"
echo "shipped disabled, its options a conffile"

# The unit's command line with the shipped options, as systemd would run it
# (EnvironmentFile's assignments, $SERVE_OPTIONS split at spaces), as root so
# that the portmapper binds port 111 itself, in a namespace with only lo.
if ! unshare -n true 2>/dev/null; then
    echo "the service's addresses: skipped, no network namespace (needs root)"
    exit 0
fi
simulator=$(find "$root/usr/lib" -name KavroUSB.dll -path '*/ostreltest/*' -printf '%h\n' | head -n 1)
[ -n "$simulator" ] || fail "no simulated device library in the package"
unshare -n sh -c 'ip link set lo up && set -a && . "$1" && set +a &&
    LD_LIBRARY_PATH="$2" exec "$3" serve $SERVE_OPTIONS' - \
    "$options" "$simulator" "$root/usr/bin/ostreltest-cli" 2>"$work/serve.err" &
server=$!
for _ in $(seq 100); do
    [ "$(grep -cE 'listening on|^Listening on|^Warning' "$work/serve.err")" -lt 4 ] || break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
done
kill "$server" 2>/dev/null || true
wait "$server" || true
server=
listening=$(grep -E 'listening on|^Listening on' "$work/serve.err" || true)
[ "$(echo "$listening" | grep -c .)" -eq 4 ] || { cat "$work/serve.err"; fail "expected four lines naming where it listens"; }
! echo "$listening" | grep -v ' 127\.0\.0\.1:' || fail "with the shipped options it listens outside loopback"
grep -q '^Portmapper listening on 127.0.0.1:111 ' "$work/serve.err" || { cat "$work/serve.err"; fail "the portmapper is not on 127.0.0.1:111"; }
echo "with the shipped options it listens on 127.0.0.1 only:"
echo "$listening" | sed 's/^/  /'
