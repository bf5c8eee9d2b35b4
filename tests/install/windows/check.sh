#!/usr/bin/env bash
# Checks the Windows packages of one build tree (scripts/package-windows) under
# Wine, as a user meets them, in a new 64-bit Wine prefix of its own inside the
# build tree, on a virtual X server without a window manager:
#   - the installer, run silently, puts the files, the Start-menu shortcuts and
#     the uninstall entry where they belong (the 32-bit program in the 32-bit
#     Program Files folder and registry view); the program carries its version
#     information and icon; the programs and the library it installs are
#     hardened (tests/install/hardening-check.sh);
#   - started through the shortcut on the simulated device, the program links,
#     detects and reads (the simulated library's log shows the calls); started
#     through its own shortcut, with no device library anywhere, Link reports
#     "Error 126 loading library.";
#   - "Serve at logon" is off by default; /ServeAtLogon makes its Start-up
#     shortcut (minimised, to "OstrelTest serve.cmd", the console program's
#     icon), an installation without it removes the shortcut again, and
#     serve-options.txt as shipped sets no option (loopback);
#   - the silent uninstaller leaves the prefix's files and registry as they
#     were before the installation;
#   - the zip, unpacked into a folder whose name has a space, starts the same
#     way through its launcher; its "OstrelTest serve.cmd" runs
#     ostreltest-cli serve with the options of an edited serve-options.txt and
#     the server answers *IDN? on loopback.
# Where this machine runs no 32-bit code (tests/win32/wine/loader), what needs it is
# skipped, each skip named with the reason on a line "skip WHAT: WHY": the
# installer (a 32-bit program for both architectures) and all that follows from
# it, and for the 32-bit build its programs too. The installer's files are then
# read from the installer itself (7-Zip) and checked as the installed ones are;
# the zip's contents are checked all the same.
#   tests/desktop/xvfb-session.sh tests/install/windows/check.sh build/windows-x64
set -euo pipefail
build=$(readlink -f "$1")
installer=$(echo "$build"/package/OstrelTest-*.exe)
zip=$(echo "$build"/package/OstrelTest-*.zip)
probe=$build/bin/package-probe.exe
[ -f "$installer" ] && [ -f "$zip" ] && [ -f "$probe" ] ||
    { echo "$0: no installer, zip or probe in $build (run scripts/package-windows)"; exit 2; }
name=$(basename "$installer" .exe)        # OstrelTest-1.0.0-x64
version=${name#OstrelTest-}
version=${version%-*}
arch=${name##*-}
case $arch in
    x86) program_files="Program Files (x86)"; view=32; other_view=64 ;;
    x64) program_files="Program Files"; view=64; other_view=32 ;;
    *) echo "$0: unknown architecture in $name"; exit 2 ;;
esac

work=$build/package-test
rm -rf "$work"
mkdir -p "$work"
loader=$(dirname "$0")/../../win32/wine/loader
WINELOADER=$("$loader" win64)
export WINEPREFIX=$work/prefix WINEARCH=win64 WINELOADER WINEDEBUG=-all
# No offer to download Mono and Gecko; no Linux menu entries for the shortcuts.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
trap '[ ! -d "$WINEPREFIX" ] || wineserver -k 2>/dev/null || true' EXIT
unset $(compgen -e KAVROSIM_) 2>/dev/null || true
drive_c=$WINEPREFIX/drive_c
install_dir="C:\\$program_files\\OstrelTest"
installed=$drive_c/$program_files/OstrelTest
menu_dir="C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\OstrelTest"
menu=$drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/OstrelTest
startup_dir="C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp"
startup=$drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/StartUp
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OstrelTest'

failures=0
skips=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
# skip WHAT WHY: WHAT (no colon in it) is not checked, because of WHY.
skip() { echo "skip $1: $2"; skips=$((skips + 1)); }
# runs_here PROGRAM...: whether this machine runs them in the prefix; if not,
# why, in $why.
runs_here() {
    local status=0
    why=$("$loader" win64 "$@" 2>&1 >/dev/null) || status=$?
    why=${why#skipped: }
    [ $status -eq 77 ] && return 1
    [ $status -eq 0 ] || { echo "$0: $why"; exit 1; }
}
# check DESCRIPTION command...: passes when the command succeeds.
check() {
    local description=$1
    shift
    if "$@"; then pass "$description"; else fail "$description"; fi
}
# expect DESCRIPTION FILE LINE...: passes when FILE holds every LINE as a whole line.
expect() {
    local description=$1 file=$2 line missing=()
    shift 2
    for line in "$@"; do
        grep -qxF -- "$line" "$file" || missing+=("$line")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        pass "$description"
    else
        fail "$description: missing $(printf '"%s" ' "${missing[@]}")"
        sed 's/^/     | /' "$file"
    fi
}
wine() { "$WINELOADER" "$@"; }
# Output of Windows programs, without the carriage returns.
win() { wine "$@" 2>/dev/null | tr -d '\r'; }

# The prefix's state, taken with no Windows program running: every file and
# folder of drive C:, and the registry: each key, and one "[key] value" line
# per value. The hardware keys that Wine's display and device drivers rewrite
# at every start are left out.
snapshot() {
    settle
    (cd "$drive_c" && find . | LC_ALL=C sort) >"$work/$1.files"
    wine regedit /E "$work/$1.registry.utf16" 2>/dev/null
    iconv -f UTF-16 -t UTF-8 "$work/$1.registry.utf16" | tr -d '\r' |
        awk '/^\[/ { key = $0; print key; next } /^$/ { next }
             { line = line $0 } /\\$/ { sub(/\\$/, "", line); next }
             { print key " " line; line = "" }' |
        grep -vE '^\[HKEY_LOCAL_MACHINE\\(Hardware|System\\CurrentControlSet\\(Enum|Hardware Profiles|Control\\(Class|DeviceClasses|Video|ServiceCurrent)))[]\\]' |
        LC_ALL=C sort >"$work/$1.registry"
}

# Waits until no Windows program runs in the prefix; one still running after a
# minute fails the check and is ended, so that nothing waits for ever.
settle() {
    timeout 60 wineserver -w && return 0
    fail "Windows programs still running after 60 s; ending them"
    wineserver -k
}

# Waits until the uninstaller, which runs from a copy of itself, has finished.
wait_gone() {
    local _
    for _ in $(seq 300); do
        [ ! -e "$1" ] && return 0
        sleep 0.1
    done
    return 1
}

# The prefix, made before the first Windows program runs in it.
make_prefix() {
    [ ! -d "$WINEPREFIX" ] || return 0
    echo "== $name: a new Wine prefix"
    env -u DISPLAY timeout 300 "$WINELOADER" wineboot -i >"$work/wineboot.log" 2>&1 &&
        timeout 120 wineserver -w || { cat "$work/wineboot.log"; exit 1; }
    echo "   made in $SECONDS s"
    # Wine's first console window writes its settings to the registry; that
    # comes before the "before" picture.
    wine start /wait /min cmd /c exit >/dev/null 2>&1 || true
}

# check_files DESCRIPTION: the program's files and its uninstaller are in
# $installed, and no device library beside the program.
check_files() {
    local description=$1 file missing=()
    local expected=(OstrelTest.exe README.txt LICENSE.txt "OstrelTest (simulated device).cmd" simulator/KavroUSB.dll
        Uninstall.exe)
    [ -f "$build/bin/ostreltest-cli.exe" ] && expected+=(ostreltest-cli.exe)
    for file in "${expected[@]}"; do
        [ -f "$installed/$file" ] || missing+=("$file")
    done
    check "$description (missing: ${missing[*]:-none})" test ${#missing[@]} -eq 0
    check "no KavroUSB.dll beside the program" test ! -e "$installed/KavroUSB.dll"
}

run_installer() {
    make_prefix
    snapshot before
    echo "== the installer, silently"
    # A silent installer that stops at a page or a message box fails here.
    check "$name.exe /S exits with 0 within 2 minutes" timeout 120 "$WINELOADER" "$installer" /S
    check_files "the files are in C:\\$program_files\\OstrelTest"
    local other missing=() shortcut
    other=$([ "$arch" = x86 ] && echo "Program Files" || echo "Program Files (x86)")
    check "nothing of it in C:\\$other" test ! -e "$drive_c/$other/OstrelTest"
    for shortcut in OstrelTest.lnk "OstrelTest (simulated device).lnk" Uninstall.lnk; do
        [ -f "$menu/$shortcut" ] || missing+=("$shortcut")
    done
    check "the Start-menu shortcuts for all users (missing: ${missing[*]:-none})" test ${#missing[@]} -eq 0

    win reg query "$uninstall_key" "/reg:$view" >"$work/uninstall-entry" || true
    sed -E 's/^ +//; s/ +REG_SZ +/=/' "$work/uninstall-entry" >"$work/uninstall-values"
    expect "the uninstall entry in the $view-bit registry view" "$work/uninstall-values" \
        "DisplayName=OstrelTest" "DisplayVersion=$version" "Publisher=OstrelTest" \
        "UninstallString=\"$install_dir\\Uninstall.exe\"" "DisplayIcon=$install_dir\\OstrelTest.exe"
    unregistered() { ! wine reg query "$uninstall_key" "/reg:$other_view" >/dev/null 2>&1; }
    check "no uninstall entry in the $other_view-bit view" unregistered
    check "Serve at logon is off by default: no Start-up shortcut" test ! -e "$startup/OstrelTest serve.lnk"
}

# The optional component: chosen, not chosen again, chosen for the uninstaller
# to remove.
serve_at_logon() {
    echo "== the installer with \"Serve at logon\", silently"
    check "$name.exe /S /ServeAtLogon exits with 0" timeout 120 "$WINELOADER" "$installer" /S /ServeAtLogon
    check "the Start-up shortcut for all users is made" test -f "$startup/OstrelTest serve.lnk"
    win "$probe" shortcut "$startup_dir\\OstrelTest serve.lnk" >"$work/logon-shortcut" || true
    expect "it starts the launcher, with the console program's icon" "$work/logon-shortcut" \
        "Target: $install_dir\\OstrelTest serve.cmd" "Arguments: " "Icon 0: $install_dir\\ostreltest-cli.exe"
    # The window state, read from the shortcut's header (Wine's shell reads it
    # back as "normal" whatever it holds): 7, minimised without taking the focus.
    check "it starts the launcher minimised" \
        test "$(od -An -t u4 -j 60 -N 4 "$startup/OstrelTest serve.lnk" | tr -d ' ')" = 7
    # Every line of the shipped file is a comment or empty: serve's own
    # defaults, loopback.
    check "serve-options.txt as installed sets no option" \
        sh -c '! tr -d "\r" <"$1" | grep -v "^#" | grep -q .' - "$installed/serve-options.txt"
    check "serve-options.txt names the option that opens the server to the network" \
        grep -qx -- $'#--listen 0.0.0.0\r' "$installed/serve-options.txt"
    check "$name.exe /S without the option exits with 0" timeout 120 "$WINELOADER" "$installer" /S
    check "an installation without the component removes the Start-up shortcut" \
        test ! -e "$startup/OstrelTest serve.lnk"
    check "the program's own shortcuts are still there" test -f "$menu/OstrelTest.lnk"
    # The uninstaller, next, must remove the shortcut for the prefix to be as before.
    check "$name.exe /S /ServeAtLogon again exits with 0" timeout 120 "$WINELOADER" "$installer" /S /ServeAtLogon
    check "the Start-up shortcut is made again" test -f "$startup/OstrelTest serve.lnk"
}

# The installer's files, unpacked from it without running it, where $installed
# names them.
unpack_installer() {
    echo "== the installer's files, read from it"
    installed=$work/installer-contents
    # 7-Zip unpacks the files as the installer's script puts them, and the
    # uninstaller it would write.
    7zz x -bd -y -o"$installed" "$installer" >"$work/7zz.log" 2>&1 || { cat "$work/7zz.log"; exit 1; }
    check_files "the installer holds the files"
}

# run_window LABEL START... -- PROBE-COMMAND...: starts the program the way
# START does, drives its window with the probe and closes it.
run_window() {
    local label=$1 start=()
    shift
    while [ "$1" != "--" ]; do start+=("$1"); shift; done
    shift
    wine "${start[@]}" >"$work/$label.start" 2>&1 || true
    if ! win "$probe" window "$@" >"$work/$label"; then
        echo "probe failed" >>"$work/$label"
        # The program must not outlive a failed run and hold up what follows.
        timeout 20 "$WINELOADER" "$probe" window close >/dev/null 2>&1 || wineserver -k
    fi
}

shortcuts() {
    echo "== the program through its Start-menu shortcuts"
    run_window simulated start "$menu_dir\\OstrelTest (simulated device).lnk" -- \
        shown click:Link status click:Detect status click:Read status texts close
    expect "on the simulated device: shown, Link, Detect and Read" "$work/simulated" \
        "shown" "status: Linked." "status: Detected." "status: Read OK." "Edit: 00FF 1234"
    touch "$work/device.log"
    expect "the simulated library's log shows the calls" "$work/device.log" \
        "ResolveDeviceIndex 4294967293 -> 0" "DIO_ReadAll 0 -> 0 00FF 1234"
    rm -f "$work/device.log"
    run_window plain start "$menu_dir\\OstrelTest.lnk" -- shown click:Link status close
    expect "started plainly with no device library anywhere" "$work/plain" "shown" "status: Error 126 loading library."
    check "the plain start left the simulated library alone" test ! -e "$work/device.log"
}

run_uninstaller() {
    echo "== the uninstaller, silently"
    check "Uninstall.exe /S exits with 0" timeout 120 "$WINELOADER" "$install_dir\\Uninstall.exe" /S
    check "the uninstaller finished within 30 s" wait_gone "$installed"
    snapshot after
    # The uninstaller runs from a copy of itself in the user's temporary folder
    # (~nsuN.tmp\Un.exe), which outlives it: not part of the installation.
    grep -vE '^\./users/[^/]+/Temp/~nsu[0-9]*\.tmp(/Un\.exe)?$' "$work/after.files" >"$work/after.files.kept" || true
    local part kept
    for part in files registry; do
        kept=$work/after.$part
        [ $part = files ] && kept=$work/after.files.kept
        if diff "$work/before.$part" "$kept" >"$work/left.$part"; then
            pass "the uninstaller left the prefix's $part as they were before the installation"
        else
            fail "the uninstaller left the prefix's $part changed:"
            head -n 40 "$work/left.$part" | sed 's/^/     | /'
        fi
    done
}

# The zip's "OstrelTest serve.cmd" with an edited serve-options.txt: comments
# and empty lines left out, the other lines joined into serve's options; the
# server it starts answers *IDN? on loopback and is ended after.
serve_launcher() {
    local options=$folder/serve-options.txt port pid
    cp "$options" "$work/serve-options.shipped"
    printf '%s\r\n' '# listen on a free port, raw socket only' '' '--listen 127.0.0.1:0' \
        '#--listen 0.0.0.0' '--no-vxi11 --no-hislip' >"$options"
    WINEPATH="Z:${folder//\//\\}\\simulator" "$WINELOADER" cmd /c "Z:${folder//\//\\}\\OstrelTest serve.cmd" \
        </dev/null >"$work/serve-launcher.raw" 2>&1 &
    pid=$!
    for _ in $(seq 200); do
        grep -q '^Listening on ' "$work/serve-launcher.raw" && break
        kill -0 $pid 2>/dev/null || break
        sleep 0.1
    done
    tr -d '\r' <"$work/serve-launcher.raw" >"$work/serve-launcher"
    port=$(sed -n 's/^Listening on 127\.0\.0\.1:\([0-9]*\)\.$/\1/p' "$work/serve-launcher")
    if [ -n "$port" ]; then
        /usr/bin/python3 -c '
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10) as s:
    s.sendall(b"*IDN?\n")
    print("reply:", s.makefile().readline().strip())' "$port" >>"$work/serve-launcher" 2>&1 || true
    fi
    # The server runs until it is stopped: its process, found by the unpacked
    # folder's path on its command line, is ended; the launcher then ends too.
    server=$(pgrep -f -- "${folder//\//\\\\}\\\\ostreltest-cli.exe serve" || true)
    [ -z "$server" ] || kill $server 2>/dev/null || true
    wait $pid 2>/dev/null || true
    settle
    cp "$work/serve-options.shipped" "$options"
    expect "the zip's OstrelTest serve.cmd: serve with the file's options, listening on loopback" \
        "$work/serve-launcher" "ostreltest-cli serve --listen 127.0.0.1:0 --no-vxi11 --no-hislip"
    check "the server it started answers *IDN?" grep -q '^reply: .*OstrelTest' "$work/serve-launcher"
}

# Whether this build's programs run here, and the installer (a 32-bit program
# for both architectures); what they do not is skipped, saying why.
programs_why=
runs_here "$probe" || programs_why=$why
installer_why=
runs_here "$installer" || installer_why=$why

if [ -z "$installer_why" ]; then
    run_installer
    program_path="$install_dir\\OstrelTest.exe"
else
    skip "the silent installation and uninstallation (files, shortcuts, uninstall entry, the program through its shortcuts)" \
        "$installer_why"
    unpack_installer
    program_path="Z:${installed//\//\\}\\OstrelTest.exe"
fi

hardened=("$installed/OstrelTest.exe" "$installed/simulator/KavroUSB.dll")
[ -f "$installed/ostreltest-cli.exe" ] && hardened+=("$installed/ostreltest-cli.exe")
"$(dirname "$0")/../hardening-check.sh" "${hardened[@]}" >"$work/hardening" 2>&1 || true
check "the installed programs and library are hardened" sh -c '! grep -q "^FAIL" "$1"' - "$work/hardening"
sed 's/^/     | /' "$work/hardening"
check "LICENSE.txt holds the MIT licence with Windows line ends" \
    grep -q $'^Copyright (c) [0-9-]* the OstrelTest developers\r$' "$installed/LICENSE.txt"

echo "== the program's version information and icon"
if [ -z "$programs_why" ]; then
    make_prefix
    win "$probe" version "$program_path" >"$work/version" || true
    expect "the version information as Explorer reads it" "$work/version" \
        "ProductName: OstrelTest" "FileDescription: OstrelTest" "OriginalFilename: OstrelTest.exe" \
        "FILEVERSION: $version.0" "PRODUCTVERSION: $version.0"
    check "ProductVersion is $version" \
        grep -qE "^ProductVersion: $version(\\.0)?\$" "$work/version"
    check "FileVersion is $version" grep -qE "^FileVersion: $version(\\.0)?\$" "$work/version"
else
    skip "the version information as Explorer reads it" "$programs_why"
fi
# The first icon group is the program's icon: its images' sizes, as read back from the file.
wrestool --extract --type=group_icon "$installed/OstrelTest.exe" >"$work/icon.ico" 2>/dev/null || true
icotool --list "$work/icon.ico" 2>/dev/null | sed -nE 's/.*--width=([0-9]+) --height=\1 .*/\1/p' |
    sort -n | tr '\n' ' ' >"$work/icon-sizes"
check "the icon holds 16, 24, 32, 48, 64 and 256 px images (has: $(cat "$work/icon-sizes"))" \
    test "$(cat "$work/icon-sizes")" = "16 24 32 48 64 256 "

export KAVROSIM_INPUTS="00FF 1234"
export KAVROSIM_LOG="Z:${work//\//\\}\\device.log"
if [ -z "$installer_why" ]; then
    shortcuts
    serve_at_logon
    run_uninstaller
fi

echo "== the zip, unpacked into a folder with a space in its name"
unpacked="$work/unpacked zip"
mkdir -p "$unpacked"
unzip -q "$zip" -d "$unpacked"
folder=$unpacked/$name
check "the zip holds the same files beside its launcher" test -f "$folder/OstrelTest.exe" -a \
    -f "$folder/simulator/KavroUSB.dll" -a ! -e "$folder/KavroUSB.dll" -a -f "$folder/README.txt" -a \
    -f "$folder/LICENSE.txt"
if [ -z "$programs_why" ]; then
    make_prefix
    run_window zip start /unix "$folder/OstrelTest (simulated device).cmd" -- \
        shown click:Link status click:Detect status click:Read status close
    expect "through the zip's launcher: shown, Link, Detect and Read" "$work/zip" \
        "shown" "status: Linked." "status: Detected." "status: Read OK."
    touch "$work/device.log"
    expect "the simulated library's log shows the calls" "$work/device.log" \
        "ResolveDeviceIndex 4294967293 -> 0" "DIO_ReadAll 0 -> 0 00FF 1234"
    if [ -f "$build/bin/ostreltest-cli.exe" ]; then
        # The console program, with the simulated library's folder on the
        # search path as README.txt says: selftest finds its loopback good.
        env -u KAVROSIM_INPUTS WINEPATH="Z:${folder//\//\\}\\simulator" \
            "$WINELOADER" "$folder/ostreltest-cli.exe" selftest 2>/dev/null | tr -d '\r' >"$work/selftest" || true
        expect "the zip's ostreltest-cli.exe: selftest on the simulated library" "$work/selftest" \
            "32 lines, 36 patterns: 32 good, 0 faulty"
        serve_launcher
    fi
else
    skip "the zip's programs (the window through its launcher, ostreltest-cli.exe's selftest)" "$programs_why"
fi

if [ $failures -ne 0 ]; then
    echo "== $name: $failures check(s) failed in $SECONDS s (details in $work)"
    exit 1
fi
if [ $skips -ne 0 ]; then
    echo "== $name: all checks that ran passed, $skips skipped, in $SECONDS s"
    exit 0
fi
echo "== $name: all checks passed in $SECONDS s"
