#!/usr/bin/env bash
# Installs the build into a temporary prefix (cmake --install) and checks what
# lands there: the files and their places, the program without a RUNPATH, the
# manual pages (render without a warning), the desktop entry
# (desktop-file-validate, and the programs and icon it names), the AppStream
# metainfo (appstreamcli validate, and the desktop entry it launches), the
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

simulator_dir=$(sed -n 's/^OSTREL_SIMULATOR_INSTALL_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$simulator_dir" ] || fail "no OSTREL_SIMULATOR_INSTALL_DIR in $build/CMakeCache.txt"
expected=$(LC_ALL=C sort <<EOF
bin/OstrelTest
bin/ostreltest-cli
bin/ostreltest-simulated
etc/default/ostreltest-serve
lib/systemd/system/ostreltest-serve.service
$simulator_dir/KavroUSB.dll
share/applications/OstrelTest.desktop
share/doc/ostreltest/changelog.gz
share/doc/ostreltest/copyright
share/icons/hicolor/scalable/apps/ostreltest.svg
share/lintian/overrides/ostreltest
share/man/man1/OstrelTest.1.gz
share/man/man1/ostreltest-cli.1.gz
share/man/man1/ostreltest-simulated.1.gz
share/metainfo/io.github.ostreltest.OstrelTest.metainfo.xml
EOF
)
installed=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
echo "$installed"
[ "$installed" = "$expected" ] || fail "expected exactly these files:"$'\n'"$expected"

for program in OstrelTest ostreltest-cli; do
    runpath=$(readelf -d "$prefix/bin/$program" | grep -E '\((RPATH|RUNPATH)\)' || true)
    [ -z "$runpath" ] || fail "the installed $program carries a search path: $runpath"
done
for page in "$prefix"/share/man/man1/*.1.gz; do
    # As lintian reads them: groff's and man's warnings on standard error.
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
        fail "the manual page $(basename "$page") does not render: $warnings"
    [ -z "$warnings" ] || fail "the manual page $(basename "$page") renders with warnings: $warnings"
done
echo "manual pages: $(cd "$prefix/share/man/man1" && echo *.1.gz), no warnings"

entry=$prefix/share/applications/OstrelTest.desktop
report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate reports: $report"
echo "desktop-file-validate: no findings"
while read -r program; do
    [ -x "$prefix/bin/$program" ] || fail "the desktop entry starts '$program', which is not installed in bin/"
done < <(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
metainfo=$prefix/share/metainfo/io.github.ostreltest.OstrelTest.metainfo.xml
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate: the metainfo is not valid"
launches=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$metainfo")
[ "$launches" = "$(basename "$entry")" ] || fail "the metainfo launches '$launches', not $(basename "$entry")"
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
"$here/../desktop/realprogram.sh" "$prefix/bin/OstrelTest" "$prefix/$simulator_dir/KavroUSB.dll" search --installed
