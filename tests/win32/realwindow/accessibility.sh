#!/usr/bin/env bash
# The real Windows program under Wine in a real X server (Xvfb), asked as a
# screen reader asks it: a 32-bit probe beside it reads every control's name,
# role, value and check through Active Accessibility, and each row must be the
# expected one: when the window opens, after Link, Detect and Read (clicked with
# the mouse on the simulated device), and while continuous read runs.
#   accessibility.sh DPI PROGRAM WINDOWPROBE ACCESSIBLEPROBE RUN PREFIX ARCH
# WINDOWPROBE finds and clicks the controls (the program's architecture);
# ACCESSIBLEPROBE is the 32-bit probe. RUN PREFIX ARCH run a Windows program
# under Wine (tests/wine/run). Any DPI other than 96 gets a prefix of its own
# with that DPI (LogPixels).
set -euo pipefail
dpi=$1 program=$2 windowprobe=$3 accessibleprobe=$4 run=$5 prefix=$6 arch=$7

if [ -z "${OSTREL_IN_XVFB:-}" ]; then
    export OSTREL_IN_XVFB=1
    exec "$(dirname "$0")/../../xvfb-session.sh" --screen 1280x1024x24 "$0" "$@"
fi

[ "$dpi" = 96 ] || prefix=$prefix-${dpi}dpi
wine() { "$run" "$prefix" "$arch" "$@"; }
# Wine draws the window's frame itself: there is no window manager here.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null
probe() { wine "$windowprobe" "$@" | tr -d '\r'; }

work=$(mktemp -d)
trap 'probe close >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
printf 'inputs=00ff 1234\n' > "$work/control"
export KAVROSIM_CONTROL="Z:$work/control"

# Every expected row (CONTROL|NAME|ROLE|VALUE|STATE, read from standard input)
# against the probe's; each differing row is named.
check() {
    local phase=$1 got row found failed=0 rows=0
    got=$(wine "$accessibleprobe" | tr -d '\r')
    while IFS= read -r row; do
        rows=$((rows + 1))
        found=$(awk -F'|' -v control="${row%%|*}" '$1 == control' <<<"$got")
        if [ "$found" != "$row" ]; then
            echo "$phase: row ${row%%|*}: expected '$row', found '$found'"
            failed=1
        fi
    done
    [ "$(wc -l <<<"$got")" = "$rows" ] || { echo "$phase: the probe reported:"; echo "$got"; failed=1; }
    [ "$failed" = 0 ] || exit 1
    echo "$phase: $rows rows as expected"
}
click() { xdotool mousemove $(probe centre "$1") click 1; sleep 0.3; }
expect() {
    local got
    got=$(probe text "$1")
    [ "$got" = "$2" ] || { echo "expected '$2', found '$got'"; exit 1; }
}

wine "$program" &
pid=$!
probe wait

check "at start" <<'EOF'
DetectLabel|Detected device index|static text||-
LinkButton|Link|push button|(none)|-
UnlinkButton|Unlink|push button|(none)|-
DetectButton|Detect|push button|(none)|-
ReadEdit|Read value|editable text||-
ReadButton|Read|push button|(none)|-
ReadCheck|Read continuously|check box|(none)|-
WriteEdit|Value to write|editable text|0000|-
WriteButton|Write|push button|(none)|-
MainStatus|Status|status bar||-
EOF

click LinkButton
click DetectButton
click ReadButton
expect MainStatus "Read OK."
check "after Link, Detect and Read" <<'EOF'
DetectLabel|Detected device index|static text|0|-
LinkButton|Link|push button|(none)|-
UnlinkButton|Unlink|push button|(none)|-
DetectButton|Detect|push button|(none)|-
ReadEdit|Read value|editable text|00FF 1234|-
ReadButton|Read|push button|(none)|-
ReadCheck|Read continuously|check box|(none)|-
WriteEdit|Value to write|editable text|0000|-
WriteButton|Write|push button|(none)|-
MainStatus|Status|status bar|Read OK.|-
EOF

# The box keeps its caption; only its accessible name differs from the button's.
expect ReadCheck "Read"
click ReadCheck
check "while reading continuously" <<'EOF'
ReadCheck|Read continuously|check box|(none)|checked
ReadEdit|Read value|editable text|00FF 1234|-
MainStatus|Status|status bar|Read OK.|-
DetectLabel|Detected device index|static text|0|-
LinkButton|Link|push button|(none)|-
UnlinkButton|Unlink|push button|(none)|-
DetectButton|Detect|push button|(none)|-
ReadButton|Read|push button|(none)|-
WriteEdit|Value to write|editable text|0000|-
WriteButton|Write|push button|(none)|-
EOF
click ReadCheck

probe close
wait $pid || { echo "the program did not end cleanly"; exit 1; }
trap 'rm -rf "$work"' EXIT
echo "closed"
