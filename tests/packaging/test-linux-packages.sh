#!/usr/bin/env bash
# Tests the Linux release packages in DIST as their users use them.
# The Debian packages: their fields and contents, then installed with dpkg -i,
# a host built with find_package(ravlo) and one with pkg-config against what
# they installed, both run, the installed ravlo-check run, and all removed.
# The tarball: unpacked under a prefix of its own, the same two hosts built
# against it and started as the README says for such a prefix.
#
# usage: test-linux-packages.sh DIST SCRATCH_DIR    (as root, for dpkg -i)
set -euo pipefail
dist=$(realpath "$1")
scratch=$(realpath -m "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)
version=$(sed -n 's/^project(ravlo VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
arch=$(dpkg --print-architecture)
fail() {
    echo "FAIL: $*"
    exit 1
}
rm -rf "$scratch"
mkdir -p "$scratch"

# Builds the README's C host both ways against a prefix and checks it on the
# samples; extra arguments are added to the pkg-config build.
check_hosts() {
    local prefix=$1 dir=$2
    shift 2
    cmake -S "$root/tests/consumer" -B "$dir/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$dir/cmake-host" >/dev/null
    local pc_dir
    pc_dir=$(dirname "$(find "$prefix" -name ravlo.pc | head -n 1)")
    # shellcheck disable=SC2046
    cc -Wall -Wextra -Werror -o "$dir/pc-host" "$root/tests/consumer/consumer.c" \
        $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs ravlo) "$@"
    while read -r name expected; do
        case "$name" in '' | '#'*) continue ;; esac
        for host in "$dir/cmake-host/consumer" "$dir/pc-host"; do
            [ "$("$host" "$root/tests/data/samples/$name")" = "$expected" ] || fail "$host: $name"
        done
    done <"$root/tests/data/expected.txt"
}

check_tool() {
    local tool=$1
    "$tool" "$root/tests/data/samples/pulldown.vob" | grep -q ': 1 repeated fields found' || fail "$tool"
}

# Debian packages.
runtime="$dist/libravlo1_${version}-1_${arch}.deb"
dev="$dist/libravlo-dev_${version}-1_${arch}.deb"
tools="$dist/ravlo-tools_${version}-1_${arch}.deb"
for deb in "$runtime" "$dev" "$tools"; do
    [ -f "$deb" ] || fail "no $deb"
    for field in Maintainer Description Section; do
        [ -n "$(dpkg-deb --field "$deb" "$field")" ] || fail "$deb has no $field"
    done
    package=$(dpkg-deb --field "$deb" Package)
    dpkg-deb --contents "$deb" | grep -q "./usr/share/doc/$package/copyright$" || fail "$deb has no copyright file"
done
contents() { dpkg-deb --contents "$1" | awk '{print $6}' | grep -v '/$'; }
contents "$runtime" | grep -Eq '^\./usr/lib/.*/libravlo\.so\.1\.0\.0$' || fail "libravlo1 lacks the library"
[ -z "$(contents "$runtime" | grep -E 'ravlo\.h$|libravlo\.so$|ravlo-check$')" ] || fail "libravlo1 holds more"
for file in '/usr/include/ravlo.h' 'libravlo\.so$' 'cmake/ravlo/ravloConfig\.cmake$' 'pkgconfig/ravlo\.pc$'; do
    contents "$dev" | grep -Eq "$file" || fail "libravlo-dev lacks $file"
done
contents "$tools" | grep -q '^\./usr/bin/ravlo-check$' || fail "ravlo-tools lacks ravlo-check"
dpkg-deb --field "$runtime" Depends | grep -q 'libc6' || fail "libravlo1 Depends: $(dpkg-deb --field "$runtime" Depends)"
for deb in "$dev" "$tools"; do
    dpkg-deb --field "$deb" Depends | grep -qF "libravlo1 (= ${version}-1)" || fail "$deb does not depend on libravlo1 exactly"
done

trap 'dpkg -r ravlo-tools libravlo-dev libravlo1 >/dev/null 2>&1 || true' EXIT
dpkg -i "$runtime" "$dev" "$tools" >/dev/null
check_hosts /usr "$scratch/debian"
check_tool /usr/bin/ravlo-check
dpkg -r ravlo-tools libravlo-dev libravlo1 >/dev/null
trap - EXIT
[ ! -e /usr/bin/ravlo-check ] && [ ! -e /usr/include/ravlo.h ] || fail "files left after dpkg -r"
echo "Debian packages: fields and contents right; installed, hosts built and run, ravlo-check run, removed"

# The tarball under a prefix of its own: the host needs to be told where the
# library is at run time, here with an rpath; the tool finds it by itself.
tarball="$dist/ravlo-${version}-linux-$(uname -m).tar.gz"
[ -f "$tarball" ] || fail "no $tarball"
mkdir -p "$scratch/tarball"
tar -xzf "$tarball" -C "$scratch/tarball"
prefix="$scratch/tarball/$(basename "$tarball" .tar.gz)"
libdir=$(dirname "$(find "$prefix" -name libravlo.so.1 | head -n 1)")
check_hosts "$prefix" "$scratch/tarball" -Wl,-rpath,"$libdir"
LD_LIBRARY_PATH="$libdir" "$scratch/tarball/cmake-host/consumer" "$root/tests/data/samples/pulldown.m2v" | grep -qx 1 ||
    fail "host with LD_LIBRARY_PATH"
check_tool "$prefix/bin/ravlo-check"
echo "tarball: hosts built against the unpacked tree and run, ravlo-check run"
