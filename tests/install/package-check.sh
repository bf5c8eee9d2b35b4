#!/usr/bin/env bash
# Checks the Debian package as Debian's own tools do, then installs it into
# this system with apt-get and runs it:
#   - lintian -I --pedantic reports no error and no warning (an override, in the
#     package's lintian overrides with its reason, would silence one);
#   - its programs and library are hardened (hardening-check.sh) and keep no
#     .comment or .note section;
#   - its AppStream metainfo is valid (appstreamcli validate --no-net);
#   - its systemd unit for the server passes systemd-analyze verify with no
#     complaint, has the sandboxing a network daemon needs and no capability but
#     binding low ports, is shipped disabled, and its command line with the
#     shipped options file serves on loopback only (service-check.sh);
#   - installed, the program runs (installed-program.sh on /usr: alone it does
#     not load the simulated device library, ostreltest-simulated links,
#     detects and reads on it); every library the running program needs (named
#     by its ELF files and its Qt plugins, through the whole chain) comes from a
#     package that the package's dependencies bring in, and the optional ones
#     it opened besides are listed; then the package is removed again.
# Installing and removing it wait for another program's apt-get or dpkg (a
# stage beside it, unattended upgrades) up to five minutes.
# Installing needs root: without it, or when the package is installed already
# (it would be replaced and removed), the check ends after the first three
# with 77 (skipped).
#   package-check.sh <build folder to package with CPack | ostreltest_*.deb>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d)
installed=
cleanup() {
    [ -z "$installed" ] ||
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=300 ostreltest >"$work/purge.log" 2>&1 ||
        { cat "$work/purge.log"; echo "could not remove ostreltest"; }
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

case $1 in
*.deb) deb=$(readlink -f "$1") ;;
*)
    cpack --config "$1/CPackConfig.cmake" -B "$work" >"$work/cpack.log" || { cat "$work/cpack.log"; fail "cpack"; }
    deb=$(echo "$work"/ostreltest_*.deb)
    ;;
esac
[ -f "$deb" ] || fail "no package at $deb"
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# serve's mDNS client library, as dpkg-shlibdeps finds it, and the daemon it talks to.
[[ "$depends" == *libavahi-client3* ]] || fail "Depends names no libavahi-client3"
[ "$(dpkg-deb -f "$deb" Recommends)" = avahi-daemon ] || fail "Recommends is not avahi-daemon: $(dpkg-deb -f "$deb" Recommends)"

command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps installs it)"
# Root is warned against, not refused: the package is only read.
lintian -I --pedantic --fail-on error,warning "$deb" 2>"$work/lintian.err" | tee "$work/lintian" ||
    { cat "$work/lintian.err"; fail "lintian reports errors or warnings"; }
echo "lintian: no errors or warnings ($(grep -c '^[IP]:' "$work/lintian" || true) information and pedantic tags)"

dpkg-deb -x "$deb" "$work/unpacked"
mapfile -t elf < <(find "$work/unpacked" -type f -exec sh -c \
    '[ "$(head -c 4 "$1" | od -An -tx1 | tr -d " \n")" = 7f454c46 ]' - {} \; -print | sort)
[ ${#elf[@]} -ge 3 ] || fail "expected the two programs and the simulated library among the ELF files: ${elf[*]}"
"$here/hardening-check.sh" "${elf[@]}"
for file in "${elf[@]}"; do
    sections=$(readelf -SW "$file" | grep -oE ' \.(comment|note) ' || true)
    [ -z "$sections" ] || fail "${file#"$work/unpacked"} keeps the sections" $sections
done
echo "no .comment or .note section in them"

metainfo=$(find "$work/unpacked/usr/share/metainfo" -name '*.metainfo.xml')
[ -n "$metainfo" ] || fail "no AppStream metainfo in usr/share/metainfo"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate: $metainfo"
grep -q -e '<url' -e '<screenshot' "$metainfo" && echo "its metainfo names the addresses the build was given" ||
    echo "its metainfo names no address (the build was given none)"

"$here/service-check.sh" "$work/unpacked" "$deb"

# The same package as a build given the project's addresses makes it: its
# metainfo with a homepage and a screenshot, and no other change. Lintian and
# appstreamcli find it clean too.
dpkg-deb -R "$deb" "$work/addresses"
cmake -DTEMPLATE="$here/../../packaging/$(basename "$metainfo").in" \
    -DOUTPUT="$work/addresses/usr/share/metainfo/$(basename "$metainfo")" -DHOMEPAGE=https://example.org/ostreltest \
    -DSCREENSHOT=https://example.org/ostreltest/window.png -P "$here/../../cmake/OstrelMetainfo.cmake"
(cd "$work/addresses" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum >DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$work/addresses" "$work/$(basename "$deb")" >/dev/null
lintian -I --pedantic --fail-on error,warning "$work/$(basename "$deb")" 2>"$work/lintian.err" >"$work/lintian" ||
    { cat "$work/lintian" "$work/lintian.err"; fail "lintian reports errors or warnings with the metainfo's addresses"; }
appstreamcli validate --no-net "$work/addresses/usr/share/metainfo/$(basename "$metainfo")" ||
    fail "appstreamcli validate: the metainfo with addresses"
echo "with the metainfo's addresses: lintian reports no errors or warnings, appstreamcli none"

if [ "$(id -u)" -ne 0 ]; then
    echo "package check: installing it skipped, that needs root"
    exit 77
fi
if dpkg-query -W -f='${Status}' ostreltest 2>/dev/null | grep -q ' installed$'; then
    echo "package check: installing it skipped, ostreltest is installed already (dpkg --purge ostreltest, then run it again)"
    exit 77
fi

installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=300 "$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get install"; }
[ "$(command -v OstrelTest)" = /usr/bin/OstrelTest ] || fail "OstrelTest on the PATH is '$(command -v OstrelTest)'"
[ "$(command -v ostreltest-simulated)" = /usr/bin/ostreltest-simulated ] || fail "ostreltest-simulated is not on the PATH"

# Installed, the unit verifies with its program and manual page in place.
systemd-analyze verify ostreltest-serve.service >"$work/verify" 2>&1 || { cat "$work/verify"; fail "systemd-analyze verify on the installed unit"; }
[ ! -s "$work/verify" ] || { cat "$work/verify"; fail "systemd-analyze verify complains about the installed unit"; }
[ -z "$(find /etc/systemd -name ostreltest-serve.service 2>/dev/null)" ] || fail "installing enabled ostreltest-serve.service"
echo "the installed unit verifies and is not enabled"

"$here/installed-program.sh" /usr "$work/loaded"
# Started in a folder that holds a KavroUSB.dll, it does not load that file.
"$here/../desktop/realprogram.sh" /usr/bin/OstrelTest "$(dpkg -L ostreltest | grep '/ostreltest/KavroUSB.dll$')" search --installed

# What the program cannot run without: its own ELF files and the Qt plugins it
# loaded, and every library these name (DT_NEEDED), through the whole chain, as
# the loader resolves them. Other libraries it loaded were opened at run time
# because they were there (the X11 plugin opens libXcursor when it is present);
# the program runs the same without them.
dpkg -L ostreltest | grep -Fx -f - "$work/loaded" >"$work/roots" || true
grep -E '/qt6/plugins/.*\.so$' "$work/loaded" >>"$work/roots" || true
[ -s "$work/roots" ] || fail "the running program loaded none of its own files"
while read -r root; do
    echo "$root"
    ldd "$root" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
done <"$work/roots" | xargs readlink -f | sort -u >"$work/needed"
echo "it needs $(wc -l <"$work/needed") files: its own, $(grep -c /qt6/plugins/ "$work/roots") Qt plugins and the libraries they name"

# Every needed file that a package owns is owned by this package, by an
# essential package (on every Debian system) or by one that its dependencies
# (and recommendations, which apt-get installs too) bring in. Loaded files that
# are not needed and come from elsewhere are listed.
{
    apt-cache depends --recurse --installed --no-suggests --no-conflicts --no-breaks --no-replaces --no-enhances ostreltest |
        grep -v '^ ' | sed 's/:.*//'
    dpkg-query -W -f='${Package} ${Essential}\n' | awk '$2 == "yes" { print $1 }'
} | sort -u >"$work/brought"
# dpkg may know a file in a merged folder by its older name (/lib for /usr/lib).
sed -n 's|^/usr/|/|p' "$work/loaded" | cat "$work/loaded" - >"$work/names"
xargs dpkg -S <"$work/names" 2>/dev/null | grep -v '^diversion ' >"$work/owners" || true
while IFS= read -r line; do
    printf '%s\t%s\n' "$(readlink -f "${line#*: }")" "$line"
done <"$work/owners" >"$work/owners.resolved"
awk -F '\t' -v count="$work/count" \
    'FILENAME == ARGV[1] { brought[$1]; next }
     FILENAME == ARGV[2] { needed[$1]; next }
     { split($2, field, ": "); n = split(field[1], owner, ", ")
       for (i = 1; i <= n; i++) {
           sub(/:.*/, "", owner[i]); owners[owner[i]]
           if (owner[i] in brought) continue
           print "  " field[2] " (" owner[i] ")" > ($1 in needed ? "/dev/stderr" : "/dev/stdout")
       } }
     END { print length(owners) > count }' \
    "$work/brought" "$work/needed" "$work/owners.resolved" 2>"$work/missing" | sort -u >"$work/optional"
echo "the program loaded $(wc -l <"$work/loaded") files from $(cat "$work/count") packages"
[ ! -s "$work/optional" ] || echo "opened at run time because they are installed, not needed:"$'\n'"$(cat "$work/optional")"
[ ! -s "$work/missing" ] || fail "needed, but not brought in by the package's dependencies:"$'\n'"$(sort -u "$work/missing")"
echo "package installed, run and removed"
