#!/usr/bin/env bash
# Checks a built ravlo library's export table: CheckMpegVideoFormat and no
# other name and none of the survey's code; on Linux, the C library as its one dependency. For a Windows DLL (second argument: objdump, third: the file
# format, pei-i386 by default or pei-x86-64), also the PE's format, the name
# undecorated at ordinal 1, and imports from system DLLs only.
set -euo pipefail
library=$1
objdump=${2:-}
format=${3:-pei-i386}
fail() {
    echo "FAIL: $library: $*"
    exit 1
}

if [ -z "$objdump" ]; then
    names=$(nm -D --defined-only "$library" | awk '{print $NF}')
    [ "$names" = CheckMpegVideoFormat ] || fail "exports: $(echo $names)"
    # Hosts load the C library and ravlo, nothing of the C++ runtime (the
    # sanitizers' runtimes aside, in a sanitizer build).
    needed=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -Ev '^lib(a|ub)san\.so')
    [ "$needed" = libc.so.6 ] || fail "needs $(echo $needed)"
    # The survey is the tool's, not the library's: none of its code is linked in.
    survey=$(nm "$library" | grep -i -E 'survey|transport|segment|matroska' || true)
    [ -z "$survey" ] || fail "carries survey code: $(echo $survey | head -c 300)"
    echo "exports CheckMpegVideoFormat alone; needs libc.so.6 alone; no survey code"
    exit 0
fi

dump=$("$objdump" -p "$library")
grep -q "file format $format\$" <<<"$dump" || fail "not a $format file"

# objdump -p lists the export address table as "[   0] +base[   1] ..." and the
# name table as "[   0] Name".
section() { awk -v start="$1" 'index($0, start) == 1 {on = 1; next} on && /^$/ {exit} on' <<<"$dump"; }
ordinals=$(section 'Export Address Table -- Ordinal Base' | sed -n 's/.*+base\[ *\([0-9]*\)\].*/\1/p')
names=$(section '[Ordinal/Name Pointer] Table' | sed -n 's/^\s*\[ *[0-9]*\] \(.*\)$/\1/p')
[ "$ordinals" = 1 ] || fail "export ordinals: $(echo $ordinals)"
[ "$names" = CheckMpegVideoFormat ] || fail "export names: $(echo $names)"

imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$dump")
# A DLL always imports from kernel32.dll at least: none listed means the dump
# was not read as expected.
[ -n "$imports" ] || fail "no imports found in objdump's listing"
for dll in $imports; do
    case "${dll,,}" in
    kernel32.dll | msvcrt.dll | ntdll.dll) ;;
    *) fail "imports non-system DLL $dll" ;;
    esac
done
# The PE's own symbol table (the DLL is not stripped): no survey code in it.
survey=$("$objdump" -t "$library" | grep '^\[' | grep -i -E 'survey|transport|segment|matroska' || true)
[ -z "$survey" ] || fail "carries survey code: $(echo $survey | head -c 300)"
echo "exports CheckMpegVideoFormat alone, at ordinal 1; imports $(echo $imports); no survey code"
