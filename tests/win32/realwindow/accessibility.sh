#!/usr/bin/env bash
# The real Windows program under Wine in a real X server (Xvfb), asked as a
# screen reader asks it: a probe beside it reads every control's name,
# role, value and check through Active Accessibility, and each row must be the
# expected one: when the window opens, after Link, Detect and Read (clicked with
# the mouse on the simulated device), and while continuous read runs.
#   accessibility.sh DPI PROGRAM WINDOWPROBE ACCESSIBLEPROBE RUN PREFIX ARCH
# WINDOWPROBE finds and clicks the controls (the program's architecture);
# ACCESSIBLEPROBE asks them (the program's architecture, or 32-bit for either).
# RUN PREFIX ARCH run a Windows program under Wine (tests/win32/wine/run). Any DPI other than 96 gets a prefix of its own
# with that DPI (LogPixels; common.sh).
set -euo pipefail
dpi=$1 program=$2 windowprobe=$3 accessibleprobe=$4 run=$5 prefix=$6 arch=$7

source "$(dirname "$0")/common.sh"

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

finish $pid
