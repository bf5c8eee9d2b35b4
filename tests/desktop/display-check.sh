#!/usr/bin/env bash
# The program opens its window on any display the platform can open, and says in
# one line that there is none only when there is none.
#   - an X server reachable only through its abstract socket (no file
#     /tmp/.X11-unix/XN, as in a sandbox with a /tmp of its own): the window opens;
#   - no DISPLAY, or a DISPLAY with no server: one line on stderr, exit status 1.
#   display-check.sh <OstrelTest executable>
set -euo pipefail
program=$1
unset QT_QPA_PLATFORM WAYLAND_DISPLAY KAVROSIM_CONTROL
work=$(mktemp -d)
pid=
trap '[ -z "$pid" ] || kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR=$work
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# In an X server that listens on its abstract socket only (this script again,
# in the session): the window opens.
if [ -n "${OSTREL_IN_XVFB:-}" ]; then
    number=${DISPLAY#:}
    echo "X server on $DISPLAY: $(grep -a -c "@/tmp/.X11-unix/X$number\$" /proc/net/unix) abstract socket(s)," \
         "socket file $( [ -e "/tmp/.X11-unix/X$number" ] && echo present || echo absent)"
    [ ! -e "/tmp/.X11-unix/X$number" ] || fail "the server made /tmp/.X11-unix/X$number; this case needs it absent"
    "$program" 2>"$work/err" &
    pid=$!
    window=$(timeout 20 xdotool search --sync --onlyvisible --name '^MainForm$' | head -n 1) || true
    if [ -n "$window" ] && kill -0 $pid 2>/dev/null; then
        echo "abstract socket only: the window opened ($window)"
    else
        fail "abstract socket only: no window; the program said: $(cat "$work/err")"
    fi
    exit $failed
fi

# No display: exactly one line, exit status 1, and no window of any kind.
expected='OstrelTest: no display to open the window on (set DISPLAY, or run it under xvfb-run)'
for display in unset :65533; do
    status=0
    if [ "$display" = unset ]; then
        env -u DISPLAY "$program" >"$work/out" 2>"$work/err" || status=$?
    else
        DISPLAY=$display "$program" >"$work/out" 2>"$work/err" || status=$?
    fi
    echo "DISPLAY $display: exit status $status, stderr: $(cat "$work/err")"
    [ "$status" = 1 ] || fail "DISPLAY $display: exit status $status, expected 1"
    [ "$(cat "$work/err")" = "$expected" ] || fail "DISPLAY $display: expected the one line '$expected'"
    [ ! -s "$work/out" ] || fail "DISPLAY $display: wrote to stdout: $(cat "$work/out")"
done

OSTREL_IN_XVFB=1 "$(dirname "$0")/xvfb-session.sh" --screen 1024x768x24 --abstract-socket-only "$0" "$@" || failed=1
exit $failed
