#!/usr/bin/env bash
# Reads the hardening of built programs and libraries and fails, naming each
# file and what it lacks.
#   ELF (readelf): position-independent (type DYN), full RELRO (a GNU_RELRO
#     segment and BIND_NOW), a stack that is not executable, the stack
#     protector (__stack_chk_fail imported), fortified calls (some __*_chk
#     imported) and, on x86, control-flow protection (the IBT and SHSTK
#     property that every object linked in must carry)
#   PE (objdump -p): ASLR (DYNAMIC_BASE), DEP (NX_COMPAT), on x64 high-entropy
#     ASLR (HIGH_ENTROPY_VA); the stack protector linked in (its report,
#     "stack smashing detected", in the file) and no DLL of it (libssp) imported
#   hardening-check.sh FILE...
set -euo pipefail
failures=0

# lacks FILE WHAT...
lacks() {
    local file=$1
    shift
    echo "FAIL $file lacks: $(IFS=';'; echo "$*" | sed 's/;/; /g')"
    failures=$((failures + 1))
}

check_elf() {
    local file=$1 missing=() header dynamic symbols
    header=$(readelf -hlW "$file")
    dynamic=$(readelf -dW "$file")
    symbols=$(readelf --dyn-syms -W "$file")
    grep -qE '^ +Type: +DYN ' <<<"$header" || missing+=("position independence (type DYN)")
    grep -qE '^ +GNU_RELRO ' <<<"$header" || missing+=(GNU_RELRO)
    grep -qE '\(BIND_NOW\)|\(FLAGS\).*\<BIND_NOW\>|\(FLAGS_1\).*\<NOW\>' <<<"$dynamic" || missing+=(BIND_NOW)
    grep -qE '^ +GNU_STACK +.* RW  ' <<<"$header" || missing+=("a non-executable stack")
    grep -qE ' UND __stack_chk_fail(@|$)' <<<"$symbols" || missing+=("the stack protector (__stack_chk_fail)")
    grep -qE ' UND __[a-z0-9_]+_chk(@|$)' <<<"$(grep -v __stack_chk_fail <<<"$symbols")" ||
        missing+=("fortified calls (__*_chk)")
    if readelf -hW "$file" | grep -qE 'Machine: +Advanced Micro Devices X86-64|Machine: +Intel 80386'; then
        readelf -nW "$file" | grep -qE 'x86 feature: .*IBT.*SHSTK|x86 feature: .*SHSTK.*IBT' ||
            missing+=("control-flow protection (x86 feature IBT, SHSTK)")
    fi
    if [ ${#missing[@]} -eq 0 ]; then
        echo "ok   $file: PIE, full RELRO (BIND_NOW), NX stack, stack protector, fortified calls"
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
        7f454c46) check_elf "$file" ;;
        4d5a*) check_pe "$file" ;;
        *) lacks "$file" "it is neither an ELF nor a PE file" ;;
    esac
done
[ $failures -eq 0 ]
