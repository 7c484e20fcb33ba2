#!/usr/bin/env bash
# The Debian packages that packaging/needs.txt lists under the sections named.
#
# usage: needs.sh SECTION...            prints them, one a line
#        needs.sh --missing SECTION...  prints those not installed, by what
#                                       shows each is there, and says so on
#                                       stderr; exits 1 if any
set -euo pipefail
list=$(dirname "$0")/needs.txt
missing_only=false
if [ "${1-}" = --missing ]; then
    missing_only=true
    shift
fi
[ $# -gt 0 ] || { echo "usage: needs.sh [--missing] SECTION..." >&2; exit 2; }
for section in "$@"; do
    grep -qx "\[$section\]" "$list" || { echo "needs.sh: no section [$section] in $list" >&2; exit 2; }
done

found() {
    case "$1" in
    py:*) /usr/bin/python3 -c "import ${1#py:}" 2>/dev/null ;;
    /*) compgen -G "$1" >/dev/null ;;
    *)
        local command
        IFS='|' read -ra commands <<<"$1"
        for command in "${commands[@]}"; do
            command -v "$command" >/dev/null && return 0
        done
        return 1
        ;;
    esac
}

missing=()
# A package listed under two of the sections is printed once.
while read -r package probe; do
    if ! $missing_only; then
        echo "$package"
    elif ! found "$probe"; then
        echo "$package"
        missing+=("$package")
    fi
done < <(awk -v sections=" $* " '
    /^\[.*\]$/ { name = substr($0, 2, length($0) - 2); taken = index(sections, " " name " ") > 0; next }
    taken && NF && $1 !~ /^#/ && !seen[$1]++ { print $1, $2 }' "$list")
if [ ${#missing[@]} -gt 0 ]; then
    echo "not installed: ${missing[*]} (Debian: apt-get install --no-install-recommends ${missing[*]})" >&2
    exit 1
fi
