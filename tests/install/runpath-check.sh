#!/usr/bin/env bash
# Every program and library built in the build tree searches only absolute
# folders or folders relative to its own ($ORIGIN): no RPATH or RUNPATH entry is
# empty or relative, since the loader resolves those against the working
# directory, where anyone may have put a KavroUSB.dll. Lists what it checked;
# fails when the program itself is not among the files.
#   runpath-check.sh <build folder>
set -euo pipefail
build=$(cd "$1" && pwd)
failed=0
checked=0
while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ] || continue # gone meanwhile, or no ELF file
    # The suites that run beside this check put copies of the library in place
    # and take them away: a file that cannot be read is read once more a
    # moment later, and passed over if it has gone; one still unreadable fails.
    if ! dynamic=$(readelf -d "$file" 2>&1); then
        sleep 0.5
        [ -e "$file" ] || continue
        if ! dynamic=$(readelf -d "$file" 2>&1); then
            echo "${file#"$build"/}: FAIL: readelf cannot read it: ${dynamic##*$'\n'}"
            failed=1
            continue
        fi
    fi
    paths=$(sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]$/\1 \2/p' <<<"$dynamic")
    checked=$((checked + 1))
    echo "${file#"$build"/}: ${paths:-no search path}"
    while read -r kind list; do
        [ -n "$kind" ] || continue
        # Every entry, the empty ones too (a leading, trailing or doubled colon).
        mapfile -t entries < <(awk -v list="$list" 'BEGIN { n = split(list, part, ":"); if (n == 0) print ""; for (i = 1; i <= n; i++) print part[i] }')
        for entry in "${entries[@]}"; do
            case $entry in
            /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
            *) echo "  FAIL: $kind entry '${entry}' is $([ -z "$entry" ] && echo empty || echo relative): the working directory would be searched"
               failed=1 ;;
            esac
        done
    done <<<"$paths"
done < <(find "$build" -type f -perm -u+x ! -path '*/CMakeFiles/*' ! -name '*.o' -print0)
echo "$checked ELF files checked"
[ -x "$build/bin/OstrelTest" ] || { echo "FAIL: no program at $build/bin/OstrelTest"; exit 1; }
exit $failed
