#!/usr/bin/env bash
# tests/win32/wine/loader, the one place that decides how Windows programs run here,
# tried both ways on any machine: with OSTREL_NO_32BIT=1 as on a kernel that
# runs no 32-bit programs, and without it as this machine is (told apart by
# starting Wine's 32-bit loader here). Programs are small files with a PE
# header of each architecture; tests/win32/wine/run must end at once, skipped,
# before it makes a prefix for what does not run. Each failing case is named.
#   loader-check.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# pe FILE MACHINE: a file that starts like a Windows program of that machine
# (i386 or amd64): the MZ header, its pointer to the PE header, the signature
# and the machine field.
pe() {
    local machine
    case $2 in i386) machine='\x4c\x01' ;; amd64) machine='\x64\x86' ;; esac
    { printf 'MZ'; head -c 58 /dev/zero; printf '\x40\x00\x00\x00PE\x00\x00'"$machine"; head -c 64 /dev/zero; } >"$1"
}
pe "$work/program32.exe" i386
pe "$work/program64.exe" amd64
{ printf 'MZ'; head -c 200 /dev/zero; } >"$work/mz-only.exe"
echo "no program" >"$work/text.exe"

# case DESCRIPTION NO32BIT STATUS STDOUT STDERR-PART -- ARGUMENT...: runs the
# loader with OSTREL_NO_32BIT=NO32BIT; its status and standard output must be
# these, and its standard error must hold STDERR-PART (empty: be empty).
case_() {
    local description=$1 no32bit=$2 status=$3 stdout=$4 stderr=$5 got_status=0
    shift 6
    OSTREL_NO_32BIT=$no32bit "$here/loader" "$@" >"$work/out" 2>"$work/err" || got_status=$?
    if [ $got_status -ne "$status" ] || [ "$(cat "$work/out")" != "$stdout" ] ||
        { [ -z "$stderr" ] && [ -s "$work/err" ]; } ||
        { [ -n "$stderr" ] && ! grep -qF -- "$stderr" "$work/err"; }; then
        echo "FAIL $description: status $got_status, output '$(cat "$work/out")', errors '$(cat "$work/err")';" \
            "expected status $status, output '$stdout', errors holding '$stderr'"
        failures=$((failures + 1))
    else
        echo "ok   $description"
    fi
}

w32=/usr/lib/wine/wine
w64=/usr/lib/wine/wine64
p32=$work/program32.exe
p64=$work/program64.exe
forced="32-bit Windows code does not run on this machine: OSTREL_NO_32BIT=1"
echo "== as on a kernel without 32-bit programs (OSTREL_NO_32BIT=1)"
case_ "64-bit prefix"                          1 0  "$w64" "" -- win64
case_ "64-bit program"                         1 0  "$w64" "" -- win64 "$p64"
case_ "Wine's own program, by name"            1 0  "$w64" "" -- win64 reg
case_ "a file with an MZ header but no PE one" 1 0  "$w64" "" -- win64 "$work/mz-only.exe"
case_ "a file that is no program"              1 0  "$w64" "" -- win64 "$work/text.exe"
case_ "32-bit program in a 64-bit prefix"      1 77 ""     "skipped: program32.exe (a 32-bit Windows program): $forced" -- win64 "$p32"
case_ "32-bit program after a 64-bit one"      1 77 ""     "program32.exe (a 32-bit Windows program)" -- win64 "$p64" "$p32"
case_ "32-bit prefix"                          1 77 ""     "skipped: a 32-bit Wine prefix: $forced" -- win32
case_ "64-bit program in a 32-bit prefix"      1 77 ""     "a 32-bit Wine prefix" -- win32 "$p64"
case_ "why"                                    1 0  "$forced: run as on a kernel without 32-bit programs" "" -- --why
case_ "a command after a 64-bit program"       1 0  "ran" "" -- win64 "$p64" -- echo ran
case_ "no command after a 32-bit program"      1 77 ""    "program32.exe" -- win64 "$p32" -- echo ran
case_ "an unknown architecture"                1 2  ""    "usage:" -- win16
case_ "no command after --"                    1 2  ""    "usage:" -- win64 --

echo "== the runner, as on a kernel without 32-bit programs"
for args in "win32 cmd /c exit" "win32 --keep-server" "win64 $p32"; do
    status=0
    # shellcheck disable=SC2086 # the words of a case
    OSTREL_NO_32BIT=1 "$here/run" "$work/prefix" $args >"$work/out" 2>&1 || status=$?
    if [ $status -eq 77 ] && [ ! -e "$work/prefix" ] && grep -qF "$forced" "$work/out"; then
        echo "ok   run PREFIX ${args/$work\//}: skipped, no prefix made"
    else
        echo "FAIL run PREFIX ${args/$work\//}: status $status, prefix $([ -e "$work/prefix" ] && echo made || echo not made): $(cat "$work/out")"
        failures=$((failures + 1))
    fi
done

echo "== as this machine is (OSTREL_NO_32BIT=0)"
if [ ! -e "$w32" ]; then
    echo "   (Wine's 32-bit loader is not installed: scripts/install-deps --tests installs it)"
elif [ "$("$w32" --version 2>&1)" = "$("$w64" --version 2>&1)" ]; then
    echo "   (Wine's 32-bit loader starts here)"
    case_ "32-bit prefix"                      0 0  "$w32" "" -- win32 "$p32"
    case_ "32-bit program in a 64-bit prefix"  0 0  "$w64" "" -- win64 "$p32"
    case_ "why"                                0 0  ""     "" -- --why
else
    echo "   (Wine's 32-bit loader does not start here: $(export LC_ALL=C; "$w32" --version 2>&1 | head -n 1))"
    kernel="32-bit Windows code does not run on this machine: this kernel runs no 32-bit programs ($w32: Exec format error)"
    case_ "32-bit prefix"                      0 77 ""     "skipped: a 32-bit Wine prefix: $kernel" -- win32
    case_ "32-bit program in a 64-bit prefix"  0 77 ""     "$kernel" -- win64 "$p32"
    case_ "why"                                0 0  "$kernel" "" -- --why
fi
case_ "64-bit program"                         0 0  "$w64" "" -- win64 "$p64"

[ $failures -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all cases passed"
