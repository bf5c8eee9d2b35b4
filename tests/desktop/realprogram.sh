#!/usr/bin/env bash
# Runs realprogram.py in a virtual X server (Xvfb) with a decorating window
# manager (twm: a title bar and a border around every window; Alt+F4 closes a
# window as a user closes it) and a D-Bus session of its own, on which the
# AT-SPI bus is started on demand. All end with the check.
#   realprogram.sh <OstrelTest executable> <simulated KavroUSB.dll> [case...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${OSTREL_IN_XVFB:-}" ]; then
    export OSTREL_IN_XVFB=1
    exec "$here/xvfb-session.sh" --screen 1024x768x24 dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d)
wm=
trap '[ -z "$wm" ] || kill "$wm" 2>/dev/null || true; rm -rf "$work"' EXIT
# The server has the core font "fixed" only; windows are placed where the
# program asks (a centred window asks for its place), never by hand.
cat >"$work/twmrc" <<'RC'
TitleFont "fixed"
ResizeFont "fixed"
MenuFont "fixed"
IconFont "fixed"
IconManagerFont "fixed"
BorderWidth 2
RandomPlacement
UsePPosition "on"
NoGrabServer
"F4" = m : window|frame|title : f.delete
RC
LC_ALL=C twm -f "$work/twmrc" 2>"$work/twm.log" &
wm=$!
# twm marks the root window once it runs.
for _ in $(seq 200); do
    xprop -root _MIT_PRIORITY_COLORS 2>/dev/null | grep -q '=' && break
    kill -0 "$wm" 2>/dev/null || { echo "twm did not start:"; cat "$work/twm.log"; exit 1; }
    sleep 0.05
done
/usr/bin/python3 "$here/realprogram.py" "$@"
