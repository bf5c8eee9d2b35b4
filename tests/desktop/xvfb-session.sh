#!/usr/bin/env bash
# Runs a command in a virtual X server of its own (Xvfb) and stops the server
# after it. The server picks a free display number itself (-displayfd) and
# reports it once it accepts connections, so sessions started one after another,
# or side by side, never meet on one display. -noreset keeps the server from
# resetting when its last client leaves, a moment in which it refuses the next.
# --abstract-socket-only: the server makes no socket file in /tmp/.X11-unix, as
# in a sandbox with a /tmp of its own; clients reach it by its abstract socket.
#   xvfb-session.sh [--screen WIDTHxHEIGHTxDEPTH] [--abstract-socket-only] command [arguments...]
set -euo pipefail
screen=1280x1024x24
listen=()
while [ $# -gt 0 ]; do
    case $1 in
        --screen) screen=$2; shift 2 ;;
        --abstract-socket-only) listen=(-nolisten unix); shift ;;
        *) break ;;
    esac
done

work=$(mktemp -d)
server=
trap '[ -z "$server" ] || { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; }; rm -rf "$work"' EXIT
Xvfb -displayfd 3 -screen 0 "$screen" -dpi 96 -nolisten tcp "${listen[@]}" -noreset 3>"$work/display" 2>"$work/server.log" &
server=$!
for _ in $(seq 200); do
    [ -s "$work/display" ] && break
    kill -0 "$server" 2>/dev/null || { echo "Xvfb did not start:"; cat "$work/server.log"; exit 1; }
    sleep 0.05
done
[ -s "$work/display" ] || { echo "Xvfb reported no display within 10 s"; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' < "$work/display")"
"$@"
