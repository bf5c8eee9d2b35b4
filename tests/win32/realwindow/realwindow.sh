#!/usr/bin/env bash
# The real Windows program under Wine in a real X server (Xvfb): finds its window
# "MainForm", checks its client area (249 x 153 at 96 dpi, twice that at 192),
# clicks Link, Detect and Read with the mouse on the simulated device, checks
# the status line, the value read and the simulator's log, and saves a
# screenshot. Then types a value that is no hexadecimal number and clicks Write:
# the error report must appear, captioned "OstrelTest" (its screenshot is saved
# beside the first), close with Enter, and leave the window working. Last it
# double-clicks Detect, Read and Write: each press is a click of its own.
#   realwindow.sh DPI SCREENSHOT PROGRAM WINDOWPROBE RUN PREFIX ARCH
# RUN PREFIX ARCH run a Windows program under Wine (tests/win32/wine/run). Any DPI
# other than 96 gets a prefix of its own with that DPI (LogPixels; common.sh).
set -euo pipefail
dpi=$1 screenshot=$2 program=$3 windowprobe=$4 run=$5 prefix=$6 arch=$7

source "$(dirname "$0")/common.sh"

log=$work/calls.log
printf 'log=Z:%s\ninputs=00ff 1234\n' "$log" > "$work/control"
export KAVROSIM_CONTROL="Z:$work/control"

wine "$program" &
pid=$!
probe wait
read -r client screendpi < <(probe client)
echo "client area $client, screen at $screendpi dpi"
expected="$((249 * dpi / 96))x$((153 * dpi / 96))"
[ "$client" = "$expected" ] || { echo "expected a $expected client area"; exit 1; }
[ "$screendpi" = "$dpi" ] || { echo "expected the screen at $dpi dpi"; exit 1; }

click LinkButton
expect MainStatus "Linked."
click DetectButton
expect MainStatus "Detected."
click ReadButton
expect MainStatus "Read OK."
expect ReadEdit "00FF 1234"
echo "status: $(probe text MainStatus); read: $(probe text ReadEdit)"
cat "$log"
grep -qx 'ResolveDeviceIndex 4294967293 -> 0' "$log" || { echo "no detection in the log"; exit 1; }
grep -qx 'DIO_ReadAll 0 -> 0 00FF 1234' "$log" || { echo "no read in the log"; exit 1; }

mkdir -p "$(dirname "$screenshot")"
import -window root -crop "$(probe frame)" +repage "$screenshot"
echo "screenshot: $screenshot"

click WriteEdit
xdotool key End BackSpace BackSpace BackSpace BackSpace
xdotool type '0x12'
expect WriteEdit "0x12"
xdotool mousemove $(probe centre WriteButton) click 1
report=$(probe report) || true
echo "error report: $report"
[ "$report" = "OstrelTest|'\$0x12' is not a valid integer value." ] || { echo "expected the error report"; exit 1; }
import -window root -crop "$(probe reportframe)" +repage "${screenshot%.png}-error-report.png"
echo "screenshot: ${screenshot%.png}-error-report.png"
xdotool key Return
probe reportgone || { echo "the error report did not close"; exit 1; }
expect MainStatus "Read OK."

# A double click as the system delivers it is two clicks: two commands, two
# calls in the log, and the second command's sentence in the status line. The
# second read and write fail, so that sentence is the second one's own. A
# fresh Link restarts the device's counts of reads and writes.
printf 'log=Z:%s\ninputs=00ff 1234\nread_error=5\nread_error_after=1\nwrite_error=6\nwrite_error_after=1\n' \
    "$log" > "$work/control"
click LinkButton
expect MainStatus "Linked."
click WriteEdit
xdotool key End BackSpace BackSpace BackSpace BackSpace
xdotool type '5A5A'
expect WriteEdit "5A5A"
doubleclick() {
    local before calls
    before=$(wc -l < "$log")
    xdotool mousemove $(probe centre "$1") click --repeat 2 --delay 100 1
    sleep 0.5
    calls=$(tail -n +$((before + 1)) "$log")
    [ "$calls" = "$(printf "$2")" ] || { echo "a double click on $1 made the calls:"; echo "$calls"; exit 1; }
    expect MainStatus "$3"
    echo "double click on $1: $(echo "$calls" | wc -l) calls, '$3'"
}
doubleclick DetectButton 'ResolveDeviceIndex 4294967293 -> 0\nResolveDeviceIndex 4294967293 -> 0' "Detected."
doubleclick ReadButton 'DIO_ReadAll 0 -> 0 00FF 1234\nDIO_ReadAll 0 -> 5' "Error 5 reading."
expect ReadEdit "00FF 1234"
doubleclick WriteButton 'DIO_WriteAll 0 5A5A 5A5A -> 0\nDIO_WriteAll 0 5A5A 5A5A -> 6' "Error 6 writing."

click UnlinkButton
expect MainStatus "Unlinked."

finish $pid
