#!/usr/bin/env bash
# scripts/install-deps beside another program's apt-get or dpkg: it waits for
# the dpkg locks and the package lists' lock while they are held, gives up
# after OSTREL_APT_LOCK_TIMEOUT naming the holder, and a check (--check,
# OSTREL_DEPS_CHECK_ONLY=1) installs nothing, takes no lock and names what is
# missing.
# Nothing here touches the system's packages or locks: dpkg-query reads a copy
# of the package database with ninja-build taken out (DPKG_ADMINDIR), and
# apt-get works on another copy, where it is installed, with its locks beside
# it, no package sources and only downloading (APT_CONFIG): so the one package
# install-deps finds missing, apt-get finds installed already, and does nothing
# but take and let go of its locks. The locks are held as apt and dpkg take
# them, with fcntl.
# The rows that install run as root only (otherwise install-deps asks sudo); the
# script then ends with 77 (skipped) after the checks.
#   deps-check.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deps=$here/../../scripts/install-deps
admin=${DPKG_ADMINDIR:-/var/lib/dpkg}

work=$(mktemp -d)
holders=()
cleanup() {
    end_holders
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

if ! "$deps" --check 2>"$work/check.err"; then
    echo "skipped: the packages for building are not all installed: $(cat "$work/check.err")"
    exit 77
fi

# Package databases: what dpkg-query sees (ninja-build missing, or being
# configured) and what apt-get works on (everything installed).
mkdir -p "$work/missing" "$work/configuring" "$work/apt" "$work/lists/partial" \
    "$work/cache/archives/partial" "$work/sources.list.d"
cp "$admin/status" "$work/apt/status"
touch "$work/sources.list"
for view in missing configuring; do
    cp "$admin/arch" "$work/$view/" 2>/dev/null || true
done
awk 'BEGIN { RS = ""; ORS = "\n\n" } !/(^|\n)Package: ninja-build\n/' "$admin/status" >"$work/missing/status"
awk 'BEGIN { RS = ""; ORS = "\n\n" }
     /(^|\n)Package: ninja-build\n/ { sub(/\nStatus: install ok installed\n/, "\nStatus: install ok half-configured\n") }
     { print }' "$admin/status" >"$work/configuring/status"
grep -q 'half-configured' "$work/configuring/status" || { echo "FAIL setup: ninja-build is not installed in $admin/status"; exit 1; }
cat >"$work/apt.conf" <<EOF
Dir::State::status "$work/apt/status";
Dir::State::Lists "$work/lists";
Dir::Cache "$work/cache";
Dir::Etc::sourcelist "$work/sources.list";
Dir::Etc::sourceparts "$work/sources.list.d";
APT::Get::Download-Only "true";
EOF
export APT_CONFIG=$work/apt.conf
frontend=$work/apt/lock-frontend dpkg_lock=$work/apt/lock lists_lock=$work/lists/lock

# hold FILE SECONDS: holds the lock of FILE as apt and dpkg take it (fcntl) for
# SECONDS, in the background, and makes released/NAME before letting go (not
# beside the lock: apt-get update clears its folder of files it does not know).
mkdir -p "$work/held" "$work/released"
key() { local name=${1#"$work/"}; echo "${name//\//_}"; }
released() { [ -e "$work/released/$(key "$1")" ]; }
hold() {
    rm -f "$work/held/$(key "$1")" "$work/released/$(key "$1")"
    /usr/bin/python3 -c '
import fcntl, sys, time
path, seconds, held, released = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
with open(path, "a") as f:
    fcntl.lockf(f, fcntl.LOCK_EX)
    open(held, "w").close()
    time.sleep(seconds)
    open(released, "w").close()
' "$1" "$2" "$work/held/$(key "$1")" "$work/released/$(key "$1")" &
    holders+=($!)
    local tries=0
    until [ -e "$work/held/$(key "$1")" ]; do
        tries=$((tries + 1))
        [ $tries -lt 200 ] || { echo "FAIL setup: the lock of $1 could not be held"; exit 1; }
        sleep 0.05
    done
}
end_holders() {
    local pid
    for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    holders=()
}

failed=()
# row NAME: reports the row from $problem (empty: it passed).
row() {
    if [ -z "$problem" ]; then
        echo "ok $1"
    else
        echo "FAIL $1: $problem"
        failed+=("$1")
    fi
}
# deps VIEW [ENV=VALUE...] -- ARGUMENTS: runs install-deps on a view, within a
# minute, its output in $out and $err, its exit status in $status.
deps() {
    local view=$1
    shift
    local settings=()
    while [ "$1" != -- ]; do settings+=("$1"); shift; done
    shift
    status=0
    env -u OSTREL_DEPS_CHECK_ONLY -u OSTREL_APT_LOCK_TIMEOUT DPKG_ADMINDIR="$work/$view" "${settings[@]}" \
        timeout 60 "$deps" "$@" >"$work/out" 2>"$work/err" || status=$?
    out=$(cat "$work/out") err=$(cat "$work/err")
}

# A check installs nothing and takes no lock: it ends while the locks are held.
hold "$frontend" 60
hold "$lists_lock" 60
for how in "--check" "OSTREL_DEPS_CHECK_ONLY=1"; do
    if [ "$how" = --check ]; then deps missing -- --check; else deps missing "$how" -- ; fi
    problem=
    [ $status -eq 1 ] || problem="exit status $status, not 1"
    [ "$err" = "install-deps: missing ninja-build (scripts/install-deps installs them)" ] ||
        problem+="${problem:+; }standard error: '$err'"
    ! released "$frontend" || problem+="${problem:+; }it waited for the lock"
    row "check ($how): names the missing package, installs nothing, takes no lock"
done
deps missing -- --check --tests
problem=
[[ $status -eq 1 && "$err" == *"(scripts/install-deps --tests installs them)" ]] || problem="status $status, '$err'"
row "check --tests: names the command that installs them"
# The tests' HiSLIP client (trixie's pyvisa, unpacked by install-deps): a check
# names it while its folder is empty, and fetches nothing into it.
mkdir "$work/trixie"
for how in "--check" "OSTREL_DEPS_CHECK_ONLY=1"; do
    if [ "$how" = --check ]; then
        deps configuring OSTREL_PYVISA_TRIXIE_DIR="$work/trixie" -- --check --tests
    else
        deps configuring OSTREL_PYVISA_TRIXIE_DIR="$work/trixie" "$how" -- --tests
    fi
    problem=
    [ $status -eq 1 ] || problem="exit status $status, not 1"
    [ "$err" = "install-deps: missing python3-pyvisa/trixie python3-pyvisa-py/trixie (scripts/install-deps --tests installs them)" ] ||
        problem+="${problem:+; }standard error: '$err'"
    [ -z "$(ls -A "$work/trixie")" ] && [ ! -e "$work/trixie.lock" ] || problem+="${problem:+; }it fetched: $(ls -A "$work/trixie" "$work")"
    row "check --tests ($how): names trixie's pyvisa when it is not unpacked, fetches nothing"
done
deps configuring -- --check
problem=
[ $status -eq 0 ] || problem="exit status $status: $err"
row "check: a package whose triggers dpkg is running (half-configured) is there"
end_holders

if [ "$(id -u)" -ne 0 ]; then
    echo "skip install rows: not root, install-deps would run apt-get through sudo"
    [ ${#failed[@]} -eq 0 ] || { echo "${#failed[@]} rows failed"; exit 1; }
    exit 77
fi

# An installation waits for each lock until its holder lets go.
for lock in frontend dpkg_lock lists_lock; do
    hold "${!lock}" 3
    deps missing -- 
    problem=
    [ $status -eq 0 ] || problem="exit status $status: $err"
    released "${!lock}" || problem+="${problem:+; }it ended while the lock was held"
    [[ "$out" == *"install-deps: installing ninja-build"* ]] || problem+="${problem:+; }standard output: '$out'"
    [[ "$out" == *"${!lock}"*"held by process ${holders[0]} (python3)"* ]] ||
        problem+="${problem:+; }it did not say what it waits for: '$out'"
    row "install: waits for the lock $(basename "$(dirname "${!lock}")")/$(basename "${!lock}"), then installs"
    end_holders
done
deps configuring --
problem=
[[ $status -eq 0 && "$out" == "install-deps: installing ninja-build" ]] || problem="status $status, '$out' '$err'"
row "install: a package dpkg has not finished is given to apt-get"

# Held longer than OSTREL_APT_LOCK_TIMEOUT, the lock ends it, naming the holder.
for lock in frontend lists_lock; do
    hold "${!lock}" 60
    deps missing OSTREL_APT_LOCK_TIMEOUT=1 --
    problem=
    [ $status -ne 0 ] && [ $status -ne 124 ] || problem="exit status $status"
    [[ "$err" == *"${!lock}"*"held by process ${holders[0]}"* ]] ||
        problem+="${problem:+; }standard error does not name the lock and its holder: '$err'"
    ! released "${!lock}" || problem+="${problem:+; }it waited until the lock was let go"
    row "install: gives up on the lock $(basename "$(dirname "${!lock}")")/$(basename "${!lock}") after OSTREL_APT_LOCK_TIMEOUT, naming its holder"
    [ -n "$problem" ] || sed "s/^/    /" <<<"$err"
    end_holders
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "${#failed[@]} rows failed"
    exit 1
fi
echo "all rows passed"
