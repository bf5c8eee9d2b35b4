#!/usr/bin/env bash
# Runs an installed OstrelTest in a virtual X server (Xvfb). Started alone, the
# program must not load the simulated device library installed with it: Link
# searches the system and never that library's folder. Started by
# ostreltest-simulated, it links, detects and reads on the simulated device. The
# window's class must be the desktop entry's StartupWMClass.
#   installed-program.sh <installation prefix> [file to list the loaded files in]
set -euo pipefail
prefix=$(readlink -f "$1")
loaded_list=${2:-}

if [ -z "${OSTREL_IN_XVFB:-}" ]; then
    export OSTREL_IN_XVFB=1
    exec "$(dirname "$0")/../desktop/xvfb-session.sh" --screen 1024x768x24 "$0" "$@"
fi

fail() { echo "FAIL: $*"; [ -s "$work/stderr" ] && grep -v '^ *[0-9]*:' "$work/stderr" | tail -n 20; exit 1; }

unset QT_QPA_PLATFORM KAVROSIM_CONTROL KAVROSIM_INPUTS LD_LIBRARY_PATH
work=$(mktemp -d)
chmod 700 "$work"
export XDG_RUNTIME_DIR=$work KAVROSIM_LOG=$work/device.log
pid=
trap '[ -z "$pid" ] || kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT

simulator=$(find "$prefix" -path '*/ostreltest/KavroUSB.dll' | head -n 1)
[ -n "$simulator" ] || fail "no simulated device library installed under $prefix"
entry=$prefix/share/applications/OstrelTest.desktop
wmclass=$(sed -n 's/^StartupWMClass=//p' "$entry")

# Starts the program, waits for its window and checks the window's class.
start() {
    : >"$work/stderr"
    rm -f "$KAVROSIM_LOG"
    # The loader reports its search for every library (LD_DEBUG=libs) on stderr.
    LD_DEBUG=libs "$@" 2>"$work/stderr" &
    pid=$!
    window=$(timeout 20 xdotool search --sync --onlyvisible --name '^MainForm$' | head -n 1) || true
    [ -n "$window" ] || fail "$* shows no window titled MainForm"
    class=$(xprop -id "$window" WM_CLASS | sed -n 's/.*", "\(.*\)"$/\1/p')
    [ "$class" = "$wmclass" ] || fail "window class '$class', the desktop entry names '$wmclass'"
}
stop() { kill $pid; wait $pid 2>/dev/null || true; pid=; }
# Clicks the centre of a grid cell of the form (73 by 25 at these offsets).
click() { xdotool mousemove --window "$window" $(($1 + 36)) $(($2 + 12)) click 1; }
# Waits (up to 20 s) until the file has a line matching the pattern.
await() { timeout 20 sh -c 'until grep -qF -- "$1" "$2" 2>/dev/null; do sleep 0.05; done' - "$2" "$1"; }
mapped() { grep -qF "$simulator" /proc/$pid/maps; }

# Alone: Link searches for KavroUSB.dll and does not find the simulated one.
start "$prefix/bin/OstrelTest"
click 8 8 # Link
await "$work/stderr" 'find library=KavroUSB.dll' || fail "Link did not look for KavroUSB.dll"
# The folders searched, as the loader lists them (less their hardware subfolders).
awk '/find library=KavroUSB.dll/ { on = 1 }
     on && /search (path|cache)=/ {
         sub(/^[ \t]*[0-9]+:[ \t]*search /, ""); kind = substr($0, 1, index($0, "=")); sub(/^[a-z]+=/, "")
         n = split($0, part, ":"); line = ""
         for (i = 1; i <= n; i++) if (part[i] !~ /\/(glibc-hwcaps|tls|x86_64)(\/|$)/) line = line (line ? ":" : "") part[i]
         print "  searched " kind line }
     on && /trying file=/ { exit }' "$work/stderr"
! grep -qF "trying file=$(dirname "$simulator")/" "$work/stderr" || fail "the program alone searched $(dirname "$simulator")"
! mapped || fail "the program alone loaded $simulator"
[ ! -e "$KAVROSIM_LOG" ] || fail "the program alone reached the simulated device"
stop
echo "$prefix/bin/OstrelTest alone: window class $class, the simulated device library was not searched"

# ostreltest-simulated: Link, Detect and Read reach the simulated device.
start "$prefix/bin/ostreltest-simulated"
click 8 8    # Link
click 8 40   # Detect
click 88 72  # Read
await "$KAVROSIM_LOG" 'DIO_ReadAll 0 -> 0' || fail "Link, Detect and Read did not reach the simulated device"
mapped || fail "$simulator is not the library loaded"
cat "$KAVROSIM_LOG"
[ -z "$loaded_list" ] || awk '$6 ~ /^\// { print $6 }' /proc/$pid/maps | sort -u >"$loaded_list"
stop
echo "$prefix/bin/ostreltest-simulated: linked, detected and read on $simulator"

# ostreltest-cli: alone it does not find the simulated device library either;
# on the library search path it links, detects and reads on it.
cli=$prefix/bin/ostreltest-cli
rm -f "$KAVROSIM_LOG"
status=0
message=$("$cli" detect 2>&1) || status=$?
[ "$status:$message" = "1:Error 2 loading library." ] || fail "$cli alone: status $status, '$message'"
[ ! -e "$KAVROSIM_LOG" ] || fail "$cli alone reached the simulated device"
words=$(LD_LIBRARY_PATH=$(dirname "$simulator") KAVROSIM_INPUTS='00FF 1234' "$cli" read) ||
    fail "$cli read on the simulated device library"
[ "$words" = "00FF 1234" ] || fail "$cli read gave '$words'"
echo "$cli: alone 'Error 2 loading library.', on $(dirname "$simulator") read '$words'"
# The bench commands ship with it: selftest judges the simulated loopback good,
# and play writes its steps.
report=$(LD_LIBRARY_PATH=$(dirname "$simulator") "$cli" selftest) || fail "$cli selftest: status $?, '$report'"
[ "$report" = "32 lines, 36 patterns: 32 good, 0 faulty" ] || fail "$cli selftest gave '$report'"
rm -f "$KAVROSIM_LOG"
printf '0 0001\n5 0002\n' | LD_LIBRARY_PATH=$(dirname "$simulator") "$cli" play - || fail "$cli play: status $?"
[ "$(grep -c '^DIO_WriteAll 0 000[12] ' "$KAVROSIM_LOG")" = 2 ] || fail "$cli play did not write its two steps"
echo "$cli: selftest '$report', play wrote its steps"
