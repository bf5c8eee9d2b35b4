#!/usr/bin/env bash
# Installs the Debian package into this system with apt-get, runs the installed
# program (installed-program.sh on /usr: alone it does not load the simulated
# device library, ostreltest-simulated links, detects and reads on it), checks
# that every file the running program loaded comes from a package that the
# package's dependencies bring in, and removes the package again.
# Needs root; exits 77 (skipped) without it, or when the package is installed
# already (it would be replaced and removed).
#   package-check.sh <build folder to package with CPack | ostreltest_*.deb>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
    echo "package check skipped: installing the package needs root"
    exit 77
fi
if dpkg-query -W -f='${Status}' ostreltest 2>/dev/null | grep -q ' installed$'; then
    echo "package check skipped: ostreltest is installed already (dpkg --purge ostreltest, then run it again)"
    exit 77
fi

work=$(mktemp -d)
installed=
cleanup() {
    [ -z "$installed" ] || dpkg --purge ostreltest >/dev/null || echo "could not remove ostreltest"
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
echo "Depends: $(dpkg-deb -f "$deb" Depends)"

installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=300 "$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get install"; }
[ "$(command -v OstrelTest)" = /usr/bin/OstrelTest ] || fail "OstrelTest on the PATH is '$(command -v OstrelTest)'"
[ "$(command -v ostreltest-simulated)" = /usr/bin/ostreltest-simulated ] || fail "ostreltest-simulated is not on the PATH"

"$here/installed-program.sh" /usr "$work/loaded"

# Every loaded file that a package owns is owned by this package, by an
# essential package (on every Debian system) or by one that its dependencies
# (and recommendations, which apt-get installs too) bring in.
{
    apt-cache depends --recurse --installed --no-suggests --no-conflicts --no-breaks --no-replaces --no-enhances ostreltest |
        grep -v '^ ' | sed 's/:.*//'
    dpkg-query -W -f='${Package} ${Essential}\n' | awk '$2 == "yes" { print $1 }'
} | sort -u >"$work/brought"
# dpkg may know a file in a merged folder by its older name (/lib for /usr/lib).
sed -n 's|^/usr/|/|p' "$work/loaded" | cat "$work/loaded" - >"$work/names"
xargs dpkg -S <"$work/names" 2>/dev/null | grep -v '^diversion ' >"$work/owners" || true
awk -F ': ' 'NR == FNR { brought[$1]; next }
             { n = split($1, owner, ", ")
               for (i = 1; i <= n; i++) {
                   sub(/:.*/, "", owner[i]); owners[owner[i]]
                   if (!(owner[i] in brought)) print "  " $2 " (" owner[i] ")" > "/dev/stderr"
               } }
             END { print length(owners) }' "$work/brought" "$work/owners" 2>"$work/missing" >"$work/count"
echo "the program loaded $(wc -l <"$work/loaded") files from $(cat "$work/count") packages"
[ ! -s "$work/missing" ] || fail "loaded, but not brought in by the package's dependencies:"$'\n'"$(cat "$work/missing")"
echo "package installed, run and removed"
