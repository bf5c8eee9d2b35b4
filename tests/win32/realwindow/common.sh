# The setup the real-window scripts share, sourced once they have set dpi, run,
# prefix, arch and windowprobe: runs the calling script again inside an X server
# (Xvfb) of its own, gives any DPI other than 96 a prefix of its own with that
# DPI (LogPixels), and defines wine, probe (WINDOWPROBE, which finds and clicks
# the controls), click, expect and finish, and a folder $work removed at exit.
# Where this machine does not run the prefix or a Windows program among the
# script's arguments (tests/win32/wine/loader), the script ends at once, skipped
# (status 77), saying why.

"$(dirname "$run")/loader" "$arch" "$@" >/dev/null || exit
if [ -z "${OSTREL_IN_XVFB:-}" ]; then
    export OSTREL_IN_XVFB=1
    exec "$(dirname "$0")/../../desktop/xvfb-session.sh" --screen 1280x1024x24 "$0" "$@"
fi

[ "$dpi" = 96 ] || prefix=$prefix-${dpi}dpi
wine() { "$run" "$prefix" "$arch" "$@"; }
# Wine draws the window's frame itself: there is no window manager here.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null
probe() { wine "$windowprobe" "$@" | tr -d '\r'; }

work=$(mktemp -d)
trap 'probe close >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

click() { xdotool mousemove $(probe centre "$1") click 1; sleep 0.3; }
expect() {
    local got
    got=$(probe text "$1")
    [ "$got" = "$2" ] || { echo "expected '$2', found '$got'"; exit 1; }
}

# Closes the program (started in the background as process $1), which must end
# cleanly.
finish() {
    probe close
    wait "$1" || { echo "the program did not end cleanly"; exit 1; }
    trap 'rm -rf "$work"' EXIT
    echo "closed"
}
