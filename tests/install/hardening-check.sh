#!/usr/bin/env bash
# Reads the hardening of built programs and libraries and fails, naming each
# file and what it lacks.
#   ELF (readelf): position-independent (type DYN), full RELRO (a GNU_RELRO
#     segment and BIND_NOW), a stack that is not executable, the stack
#     protector (__stack_chk_fail imported); fortified calls (__*_chk imported)
#     in at least one of the files. A file may rightly have none: where the
#     compiler sees that every call to a fortifiable function stays in bounds,
#     it calls the plain function (lintian's hardening-no-fortify-functions
#     says the same, as information). Control-flow protection is not read: the
#     linked file carries its IBT/SHSTK mark only when every object in it does,
#     and Debian 12's C start files do not.
#   PE (objdump -p): ASLR (DYNAMIC_BASE), DEP (NX_COMPAT), on x64 high-entropy
#     ASLR (HIGH_ENTROPY_VA); the stack protector linked in (its report,
#     "stack smashing detected", in the file) and no DLL of it (libssp) imported
#   hardening-check.sh FILE...
set -euo pipefail
failures=0
elf_files=0
elf_fortified=0

# lacks FILE WHAT...
lacks() {
    local file=$1
    shift
    echo "FAIL $file lacks: $(IFS=';'; echo "$*" | sed 's/;/; /g')"
    failures=$((failures + 1))
}

check_elf() {
    local file=$1 missing=() header dynamic symbols fortified
    header=$(readelf -hlW "$file")
    dynamic=$(readelf -dW "$file")
    symbols=$(readelf --dyn-syms -W "$file")
    grep -qE '^ +Type: +DYN ' <<<"$header" || missing+=("position independence (type DYN)")
    grep -qE '^ +GNU_RELRO ' <<<"$header" || missing+=(GNU_RELRO)
    grep -qE '\(BIND_NOW\)|\(FLAGS\).*\<BIND_NOW\>|\(FLAGS_1\).*\<NOW\>' <<<"$dynamic" || missing+=(BIND_NOW)
    grep -qE '^ +GNU_STACK +.* RW  ' <<<"$header" || missing+=("a non-executable stack")
    grep -qE ' UND __stack_chk_fail(@|$)' <<<"$symbols" || missing+=("the stack protector (__stack_chk_fail)")
    fortified=$(grep -v __stack_chk_fail <<<"$symbols" | grep -cE ' UND __[a-z0-9_]+_chk(@|$)' || true)
    [ "$fortified" -eq 0 ] || elf_fortified=$((elf_fortified + 1))
    if [ ${#missing[@]} -eq 0 ]; then
        echo "ok   $file: position-independent, full RELRO (BIND_NOW), NX stack, stack protector, $fortified fortified functions"
    else
        lacks "$file" "${missing[@]}"
    fi
}

check_pe() {
    local file=$1 missing=() headers
    headers=$(objdump -p "$file")
    grep -qE '^[[:space:]]+DYNAMIC_BASE$' <<<"$headers" || missing+=("ASLR (DYNAMIC_BASE)")
    grep -qE '^[[:space:]]+NX_COMPAT$' <<<"$headers" || missing+=("DEP (NX_COMPAT)")
    if grep -q 'file format pei-x86-64' <<<"$headers"; then
        grep -qE '^[[:space:]]+HIGH_ENTROPY_VA$' <<<"$headers" || missing+=("high-entropy ASLR (HIGH_ENTROPY_VA)")
    fi
    grep -qaF 'stack smashing detected' "$file" || missing+=("the stack protector")
    ! grep -qiE 'DLL Name: libssp' <<<"$headers" || missing+=("the stack protector linked in (it imports libssp)")
    if [ ${#missing[@]} -eq 0 ]; then
        echo "ok   $file: ASLR, DEP$(grep -q 'pei-x86-64' <<<"$headers" && echo ', high-entropy ASLR'), stack protector linked in"
    else
        lacks "$file" "${missing[@]}"
    fi
}

[ $# -gt 0 ] || { echo "usage: $0 FILE..." >&2; exit 2; }
for file in "$@"; do
    case $(head -c 4 "$file" | od -An -tx1 | tr -d ' \n') in
        7f454c46) check_elf "$file"; elf_files=$((elf_files + 1)) ;;
        4d5a*) check_pe "$file" ;;
        *) lacks "$file" "it is neither an ELF nor a PE file" ;;
    esac
done
if [ $elf_files -gt 0 ] && [ $elf_fortified -eq 0 ]; then
    echo "FAIL no fortified calls (__*_chk) in any of the ELF files: built without _FORTIFY_SOURCE?"
    failures=$((failures + 1))
fi
[ $failures -eq 0 ]
