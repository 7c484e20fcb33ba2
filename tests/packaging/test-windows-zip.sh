#!/usr/bin/env bash
# Tests a Windows release zip as its users use it, from the unpacked zip:
# its files, the DLL's exports, no debug sections and the version resource,
# then under Wine on the bundled samples: a host built for the MSVC ABI and
# linked by lld-link against lib/ravlo.lib, a MinGW host linked against
# lib/libravlo.dll.a, the same two built with find_package(ravlo) from the
# zip (which must hand each its import library), one that loads the DLL with
# LoadLibraryA, and bin/ravlo-check.exe. Every version in the zip must be the
# one CMake wrote into its CMake package.
#
# usage: test-windows-zip.sh ZIP x86|x64 SCRATCH_DIR
# Needs clang, lld, llvm, MinGW-w64 for the architecture, wine and
# python3-pefile.
set -euo pipefail
zip=$(realpath "$1")
arch=$2
scratch=$(realpath -m "$3")
root=$(cd "$(dirname "$0")/../.." && pwd)

case "$arch" in
x86) triplet=i686-w64-mingw32 msvc=i686-pc-windows-msvc machine=i386 format=pei-i386 exit_process=ExitProcess@4
     command_line=GetCommandLineA@0 ;;
x64) triplet=x86_64-w64-mingw32 msvc=x86_64-pc-windows-msvc machine=i386:x86-64 format=pei-x86-64
     exit_process=ExitProcess command_line=GetCommandLineA ;;
*) echo "usage: $0 ZIP x86|x64 SCRATCH_DIR" >&2; exit 2 ;;
esac
dlltool=$(command -v llvm-dlltool || command -v llvm-dlltool-14)
fail() {
    echo "FAIL: $(basename "$zip"): $*"
    exit 1
}

rm -rf "$scratch"
mkdir -p "$scratch/unpacked" "$scratch/hosts" "$scratch/samples"
unzip -q "$zip" -d "$scratch/unpacked"
pkg="$scratch/unpacked/$(basename "$zip" .zip)"
for file in bin/ravlo.dll bin/ravlo-check.exe include/ravlo.h lib/ravlo.lib lib/libravlo.dll.a lib/ravlo.def \
    lib/cmake/ravlo/ravloConfig.cmake lib/cmake/ravlo/ravloConfigVersion.cmake lib/cmake/ravlo/ravloTargets.cmake \
    lib/pkgconfig/ravlo.pc LICENSE README.md; do
    [ -f "$pkg/$file" ] || fail "no $file"
done
version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$pkg/lib/cmake/ravlo/ravloConfigVersion.cmake")
[ -n "$version" ] || fail "no version in ravloConfigVersion.cmake"
[ "$(basename "$zip")" = "ravlo-$version-windows-$arch.zip" ] || fail "not named for version $version"
grep -qx "Version: $version" "$pkg/lib/pkgconfig/ravlo.pc" || fail "ravlo.pc is not version $version"

bash "$root/tests/check-exports.sh" "$pkg/bin/ravlo.dll" "$triplet-objdump" "$format"
for binary in "$pkg/bin/ravlo.dll" "$pkg/bin/ravlo-check.exe"; do
    /usr/bin/python3 "$root/tests/packaging/check-pe.py" "$binary" "$version"
done

# The hosts, built only from what the zip holds.
cd "$scratch/hosts"
printf 'LIBRARY kernel32.dll\nEXPORTS\n%s\n%s\n' "$exit_process" "$command_line" >kernel32.def
"$dlltool" -m "$machine" -k -d kernel32.def -l kernel32.lib
clang --target="$msvc" -O2 -Wall -Wextra -Werror -ffreestanding -fno-stack-protector -I "$pkg/include" \
    -c "$root/tests/packaging/msvc_host.c" -o msvc_host.obj
lld-link /nologo /entry:HostMain /subsystem:console /nodefaultlib /out:msvc_host.exe msvc_host.obj \
    "$pkg/lib/ravlo.lib" kernel32.lib
"$triplet-gcc" -O2 -Wall -Wextra -Werror -I "$pkg/include" "$root/tests/consumer/consumer.c" -L "$pkg/lib" -lravlo \
    -o mingw_host.exe
"$triplet-gcc" -O2 -Wall -Wextra -Werror -I "$pkg/include" "$root/tests/packaging/load_host.c" -o load_host.exe
cmake -S "$root/tests/consumer" -B cmake-host -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-${triplet%%-*}.cmake" -Dravlo_DIR="$pkg/lib/cmake/ravlo" >/dev/null
cmake --build cmake-host >/dev/null
# clang for the MSVC ABI with no Windows SDK or C runtime at hand: CMake's
# own checks only compile, and the host links kernel32.lib alone.
cmake -S "$root/tests/packaging/msvc-consumer" -B cmake-msvc-host -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=clang -DCMAKE_C_COMPILER_TARGET="$msvc" \
    -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY -DCMAKE_C_STANDARD_LIBRARIES= \
    -DKERNEL32_LIBRARY="$PWD/kernel32.lib" -Dravlo_DIR="$pkg/lib/cmake/ravlo" >/dev/null
cmake --build cmake-msvc-host >/dev/null
for host_import in cmake-host:libravlo.dll.a cmake-msvc-host:ravlo.lib; do
    host=${host_import%%:*} import=${host_import#*:}
    grep -qF " $pkg/lib/$import " <<<"$(ninja -C "$host" -t commands)" || fail "$host is not linked with lib/$import"
done

# Under Wine the DLL is found through WINEPATH, as through PATH on Windows;
# the hosts run in the samples' folder and name the files relatively. The
# prefix is the test's own, of the zip's width, with one wineserver for all
# the runs (see cmake/WineTests.cmake).
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPATH="$pkg/bin" WINEPREFIX="$scratch/wineprefix"
if [ "$arch" = x64 ]; then export WINEARCH=win64; else export WINEARCH=win32; fi
# The prefix is whole once the server wineboot started has stopped.
wineboot --init
wineserver --wait
wineserver --persistent=60 </dev/null >/dev/null 2>&1
trap 'wineserver --kill 2>/dev/null || true' EXIT
cp "$root"/tests/data/samples/* "$scratch/samples/"
cd "$scratch/samples"
checked=0
while read -r name expected; do
    case "$name" in '' | '#'*) continue ;; esac
    for host in msvc_host.exe cmake-msvc-host/msvc_host.exe; do
        status=0
        wine "$scratch/hosts/$host" "$name" || status=$?
        [ "$status" -eq $((10 + expected)) ] || fail "$host: $name gave exit status $status, not $((10 + expected))"
    done
    for host in mingw_host.exe load_host.exe cmake-host/consumer.exe; do
        result=$(wine "$scratch/hosts/$host" "$name" | tr -d '\r')
        [ "$result" = "$expected" ] || fail "$host: $name gave '$result', not $expected"
    done
    line=$(wine "$pkg/bin/ravlo-check.exe" "$name" | tr -d '\r')
    [ "${line#"$name: $expected "}" != "$line" ] || fail "ravlo-check.exe: '$line', expected result $expected"
    checked=$((checked + 1))
done <"$root/tests/data/expected.txt"
[ "$checked" -gt 0 ] || fail "no samples checked"
echo "$(basename "$zip"): the MSVC-ABI and MinGW hosts, each built directly and with find_package, the LoadLibraryA" \
    "host and ravlo-check.exe agree on $checked samples"
