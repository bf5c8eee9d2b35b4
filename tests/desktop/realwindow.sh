#!/usr/bin/env bash
# Runs the real program in a real X server (Xvfb): finds its window by the title
# "MainForm", checks the client size and the window class, clicks Link, Detect
# and Read on the simulated device, and saves a screenshot. Then writes a value
# that is no hexadecimal number: the error report must appear as a box titled
# "OstrelTest" (saved beside the first screenshot as ...-error-report.png), and
# after OK the window must go on working.
#   realwindow.sh <OstrelTest executable> <screenshot.png>
set -euo pipefail
program=$1
screenshot=$2

if [ -z "${OSTREL_IN_XVFB:-}" ]; then
    export OSTREL_IN_XVFB=1
    exec "$(dirname "$0")/xvfb-session.sh" --screen 1024x768x24 "$0" "$@"
fi

unset QT_QPA_PLATFORM
unset KAVROSIM_CONTROL
"$program" 2>/tmp/realwindow.$$.log &
pid=$!
trap 'kill $pid 2>/dev/null || true; rm -f /tmp/realwindow.$$.log' EXIT

window=$(timeout 20 xdotool search --sync --onlyvisible --name '^MainForm$' | head -n 1)
[ -n "$window" ] || { echo "no window titled MainForm"; cat /tmp/realwindow.$$.log; exit 1; }

geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/^ *Geometry: //p')
echo "window $window, client size $geometry"
[ "$geometry" = "249x153" ] || { echo "expected a 249x153 client area"; exit 1; }

class=$(xprop -id "$window" WM_CLASS)
echo "$class"
case "$class" in *'"OstrelTest"'*) ;; *) echo "expected the window class OstrelTest"; exit 1 ;; esac

# Click the centre of a grid cell (cells are 73 by 25 at these offsets).
click() { xdotool mousemove --window "$window" $(($1 + 36)) $(($2 + 12)) click 1; sleep 0.3; }
click 8 8      # Link
click 8 40     # Detect
click 88 72    # Read
mkdir -p "$(dirname "$screenshot")"
import -window "$window" "$screenshot"
echo "screenshot: $screenshot"

click 8 104                        # the value to write
xdotool key --window "$window" ctrl+a
xdotool type --window "$window" '0x12'
click 88 104                       # Write
report=$(timeout 10 xdotool search --sync --onlyvisible --name '^OstrelTest$' | head -n 1) || true
[ -n "$report" ] || { echo "no error report titled OstrelTest"; exit 1; }
echo "error report $report: $(xdotool getwindowname "$report")"
import -window "$report" "${screenshot%.png}-error-report.png"
echo "screenshot: ${screenshot%.png}-error-report.png"
xdotool key Return                 # OK, the box has the focus
for _ in $(seq 50); do
    xdotool search --onlyvisible --name '^OstrelTest$' >/dev/null || break
    sleep 0.1
done
! xdotool search --onlyvisible --name '^OstrelTest$' >/dev/null || { echo "the error report did not close"; exit 1; }
kill -0 $pid || { echo "the program ended after the error report"; exit 1; }
click 88 8                         # Unlink: the window still answers
import -window "$window" "${screenshot%.png}-after-report.png"
echo "screenshot: ${screenshot%.png}-after-report.png"
