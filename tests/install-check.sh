#!/usr/bin/env bash
# Installs the build into a temporary prefix (cmake --install) and checks what
# lands there: the files and their places, the program without a RUNPATH, the
# desktop entry (desktop-file-validate, and the programs and icon it names), the
# icon (renders as a square picture). Then runs the installed program
# (installed-program.sh), and from a folder holding a KavroUSB.dll, which it
# must not load (realprogram.sh).
#   install-check.sh <build folder>
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

expected='bin/OstrelTest
bin/ostreltest-cli
bin/ostreltest-simulated
lib/ostreltest/KavroUSB.dll
share/applications/OstrelTest.desktop
share/icons/hicolor/scalable/apps/ostreltest.svg
share/man/man1/ostreltest-cli.1.gz'
installed=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
echo "$installed"
[ "$installed" = "$expected" ] || fail "expected exactly these files:"$'\n'"$expected"

for program in OstrelTest ostreltest-cli; do
    runpath=$(readelf -d "$prefix/bin/$program" | grep -E '\((RPATH|RUNPATH)\)' || true)
    [ -z "$runpath" ] || fail "the installed $program carries a search path: $runpath"
done
man -l "$prefix/share/man/man1/ostreltest-cli.1.gz" >/dev/null 2>&1 || fail "the manual page does not render"

entry=$prefix/share/applications/OstrelTest.desktop
report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate reports: $report"
echo "desktop-file-validate: no findings"
while read -r program; do
    [ -x "$prefix/bin/$program" ] || fail "the desktop entry starts '$program', which is not installed in bin/"
done < <(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "the desktop entry's icon '$icon' is not installed"

picture=$prefix/icon.png
rsvg-convert "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" -o "$picture" || fail "the icon does not render"
size=$(identify -format '%wx%h' "$picture")
covered=$(convert "$picture" -alpha extract -format '%[fx:mean]' info:)
echo "icon: $size, $covered of it covered"
[ "${size%x*}" = "${size#*x}" ] || fail "the icon is not square: $size"
awk -v covered="$covered" 'BEGIN { exit !(covered > 0.25) }' || fail "the icon is mostly empty"
rm "$picture"

"$here/installed-program.sh" "$prefix"
# Started in a folder that holds a KavroUSB.dll, it does not load that file.
"$here/realprogram.sh" "$prefix/bin/OstrelTest" "$prefix/lib/ostreltest/KavroUSB.dll" search --installed
