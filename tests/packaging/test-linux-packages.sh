#!/usr/bin/env bash
# Tests the Linux release packages in DIST as their users use them.
# The Debian packages: their fields, contents and control files, lintian, then
# installed with dpkg -i: a host built with find_package(ravlo) and one with
# pkg-config from its default search path, both run, the second given its
# dependencies by dpkg-shlibdeps, the installed ravlo-check and its manual
# page (rendered clean, its sections, the options --help lists), and all
# removed.
# The tarball: one folder, named as the README says, with none of the Debian
# packages' files; that folder taken as the prefix, the same two hosts built
# against it and started as the README says for such a prefix.
# Every version in them must be the one CMake wrote into the CMake package.
# make-packages.sh: it names every Debian package it needs, and names one that
# is missing before it builds.
#
# usage: test-linux-packages.sh DIST SCRATCH_DIR    (as root, for dpkg -i)
# Needs lintian, man-db, pkg-config and dpkg-dev.
set -euo pipefail
dist=$(realpath "$1")
scratch=$(realpath -m "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)
arch=$(dpkg --print-architecture)
fail() {
    echo "FAIL: $*"
    exit 1
}
rm -rf "$scratch"
mkdir -p "$scratch"

# The one package of a name in DIST.
only_deb() {
    local found=("$dist/$1"_*_"$arch.deb")
    [ ${#found[@]} -eq 1 ] && [ -f "${found[0]}" ] || fail "not one $1 package in $dist: ${found[*]}"
    echo "${found[0]}"
}
runtime=$(only_deb libravlo1)
dev=$(only_deb libravlo-dev)
tools=$(only_deb ravlo-tools)

# The version: what CMake wrote from the project's version into the CMake
# package; the packages' names, fields and files are checked against it.
dpkg-deb -x "$dev" "$scratch/dev-files"
config_version=$(find "$scratch/dev-files" -name ravloConfigVersion.cmake)
version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$config_version")
[ -n "$version" ] || fail "no version in $config_version"
debian_version=$(dpkg-deb --field "$runtime" Version)
[ "${debian_version%-*}" = "$version" ] || fail "libravlo1 is version $debian_version, not $version-N"
checked=0
pass() { checked=$((checked + 1)); }

# Builds the README's C host both ways against a prefix and checks both on
# the samples. The pkg-config build takes its flags in PC_FLAGS and any extra
# arguments; LAUNCH (an array) starts each host.
check_hosts() {
    local prefix=$1 dir=$2
    shift 2
    cmake -S "$root/tests/consumer" -B "$dir/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$dir/cmake-host" >/dev/null
    # shellcheck disable=SC2086
    cc -Wall -Wextra -Werror -o "$dir/pc-host" "$root/tests/consumer/consumer.c" $PC_FLAGS "$@"
    local samples=0
    while read -r name expected; do
        case "$name" in '' | '#'*) continue ;; esac
        for host in "$dir/cmake-host/consumer" "$dir/pc-host"; do
            [ "$("${LAUNCH[@]}" "$host" "$root/tests/data/samples/$name")" = "$expected" ] || fail "$host: $name"
            pass
        done
        samples=$((samples + 1))
    done <"$root/tests/data/expected.txt"
    [ "$samples" -gt 0 ] || fail "no samples checked"
}

check_tool() {
    local tool=$1
    grep -q ': 1 repeated fields found' <<<"$("$tool" "$root/tests/data/samples/pulldown.vob")" || fail "$tool"
    local first_line
    first_line=$("$tool" --version | sed -n 1p)
    [ "$first_line" = "ravlo-check $version" ] || fail "$tool --version begins '$first_line'"
    pass
}

# Debian packages: fields, files and control files.
for deb in "$runtime" "$dev" "$tools"; do
    for field in Maintainer Description Section; do
        [ -n "$(dpkg-deb --field "$deb" "$field")" ] || fail "$deb has no $field"
    done
    [ "$(dpkg-deb --field "$deb" Version)" = "$debian_version" ] || fail "$deb is not version $debian_version"
    package=$(dpkg-deb --field "$deb" Package)
    [ "$deb" = "$dist/${package}_${debian_version}_$arch.deb" ] || fail "$deb is not named for $package $debian_version"
    files=$(dpkg-deb --contents "$deb")
    for file in copyright changelog.Debian.gz; do
        grep -q "./usr/share/doc/$package/$file$" <<<"$files" || fail "$deb has no $file"
    done
    pass
done
contents() { dpkg-deb --contents "$1" | awk '{print $6}' | grep -v '/$'; }
grep -Eq "^\./usr/lib/.*/libravlo\.so\.$version\$" <<<"$(contents "$runtime")" || fail "libravlo1 lacks the library"
[ -z "$(contents "$runtime" | grep -E 'ravlo\.h$|libravlo\.so$|ravlo-check$')" ] || fail "libravlo1 holds more"
for file in '/usr/include/ravlo.h' 'libravlo\.so$' 'cmake/ravlo/ravloConfig\.cmake$' 'pkgconfig/ravlo\.pc$'; do
    grep -Eq "$file" <<<"$(contents "$dev")" || fail "libravlo-dev lacks $file"
done
for file in '^\./usr/bin/ravlo-check$' '^\./usr/share/man/man1/ravlo-check\.1\.gz$'; do
    grep -Eq "$file" <<<"$(contents "$tools")" || fail "ravlo-tools lacks $file"
done
for deb in "$runtime" "$dev" "$tools"; do
    [ -z "$(contents "$deb" | grep '/share/doc/ravlo/')" ] || fail "$deb holds the tarball's share/doc/ravlo"
done
for deb in "$runtime" "$tools"; do
    grep -q 'libc6' <<<"$(dpkg-deb --field "$deb" Depends)" || fail "$deb Depends: $(dpkg-deb --field "$deb" Depends)"
done
grep -qF "libravlo1 (= $debian_version)" <<<"$(dpkg-deb --field "$dev" Depends)" ||
    fail "libravlo-dev does not depend on libravlo1 exactly"
# The library's package says which package provides the soname, and has
# ldconfig run by a trigger, with no maintainer scripts.
dpkg-deb --control "$runtime" "$scratch/runtime-control"
[ "$(cat "$scratch/runtime-control/shlibs")" = "libravlo 1 libravlo1 (>= $version)" ] ||
    fail "libravlo1 shlibs: $(cat "$scratch/runtime-control/shlibs")"
grep -qx 'activate-noawait ldconfig' "$scratch/runtime-control/triggers" || fail "libravlo1 has no ldconfig trigger"
for script in preinst postinst prerm postrm; do
    [ ! -e "$scratch/runtime-control/$script" ] || fail "libravlo1 has a $script script"
done
pass

# lintian, with no errors. The warnings left are initial-upload-closes-no-bugs
# (one a package): the changelog's first entry closes no request-for-package
# bug, as these packages are not uploaded to Debian.
lintian --fail-on error "$runtime" "$dev" "$tools" 2>/dev/null | tee "$scratch/lintian.log"
pass
# The manual page: no tag of lintian's check of manual pages, of any severity.
manual_tags=$(lintian --check-part documentation/manual --display-info --display-experimental --pedantic \
    --fail-on none "$tools" 2>/dev/null) || fail "lintian could not check $tools"
[ -z "$manual_tags" ] || fail "lintian on the manual page: $manual_tags"
pass

# The packages are installed in the system, one run at a time: another
# run's test beside this one would install and remove the same packages.
exec 9>/run/lock/ravlo-package-test.lock
flock 9
trap 'dpkg -r ravlo-tools libravlo-dev libravlo1 >/dev/null 2>&1 || true' EXIT
dpkg -i "$runtime" "$dev" "$tools" >/dev/null
# pkg-config as a user runs it: from its default search path, which must find
# the package's file, whose flags are then the system's own.
pc_file=$(pkg-config --path ravlo) || fail "pkg-config does not find ravlo"
grep -q '^libravlo-dev:' <<<"$(dpkg -S "$pc_file" 2>/dev/null)" || fail "pkg-config finds $pc_file, not libravlo-dev's"
[ "$(pkg-config --modversion ravlo)" = "$version" ] || fail "pkg-config --modversion: $(pkg-config --modversion ravlo)"
# (pkg-config ends its output with a space)
cflags=$(pkg-config --cflags ravlo | xargs)
libs=$(pkg-config --libs ravlo | xargs)
[ -z "$cflags" ] || fail "pkg-config --cflags ravlo: $cflags"
[ "$libs" = "-lravlo" ] || fail "pkg-config --libs ravlo: $libs"
pass
PC_FLAGS=$(pkg-config --cflags --libs ravlo)
LAUNCH=(env)
check_hosts /usr "$scratch/debian"
# A package of the host would depend on libravlo1 as the shlibs file says.
mkdir -p "$scratch/debian/shlibdeps/debian"
touch "$scratch/debian/shlibdeps/debian/control"
host_depends=$(cd "$scratch/debian/shlibdeps" && dpkg-shlibdeps -O "$scratch/debian/pc-host" 2>"$scratch/shlibdeps.log") ||
    fail "dpkg-shlibdeps on the host: $(cat "$scratch/shlibdeps.log")"
grep -qF "libravlo1 (>= $version)" <<<"$host_depends" || fail "dpkg-shlibdeps on the host: $host_depends"
pass
check_tool /usr/bin/ravlo-check
/usr/bin/python3 "$root/tests/manual_page.py" /usr/bin/ravlo-check /usr/share/man/man1/ravlo-check.1.gz ||
    fail "the installed manual page"
man_shown=$(MANWIDTH=80 man ravlo-check 2>&1) || fail "man ravlo-check: $man_shown"
grep -q '^EXIT STATUS' <<<"$man_shown" || fail "man ravlo-check shows no EXIT STATUS"
pass
dpkg -r ravlo-tools libravlo-dev libravlo1 >/dev/null
trap - EXIT
[ ! -e /usr/bin/ravlo-check ] && [ ! -e /usr/include/ravlo.h ] || fail "files left after dpkg -r"
echo "Debian packages: $checked checks passed: fields, contents, shlibs and trigger, lintian; installed, hosts built" \
    "and run, host's dependencies, ravlo-check and its manual page; removed"

# The tarball unpacks into one folder, which the README names and takes as
# the prefix: its lib/pkgconfig for pkg-config, its lib for the loader.
checked=0
folder="ravlo-$version-linux-$(uname -m)"
tarball="$dist/$folder.tar.gz"
[ -f "$tarball" ] || fail "no $tarball"
outside=$(tar -tzf "$tarball" | grep -v "^$folder/" || true)
[ -z "$outside" ] || fail "tarball holds more than $folder/: $outside"
grep -qF "makes the folder \`/opt/$folder\`; that folder is" "$root/README.md" ||
    fail "README.md does not say the tarball makes the folder $folder"
debian_files=$(tar -tzf "$tarball" | grep -E '/(changelog[^/]*|copyright)$|/share/doc/(libravlo|ravlo-tools)' || true)
[ -z "$debian_files" ] || fail "tarball holds Debian packages' files: $debian_files"
mkdir -p "$scratch/tarball"
tar -xzf "$tarball" -C "$scratch/tarball"
prefix="$scratch/tarball/$folder"
for file in include/ravlo.h "lib/libravlo.so.$version" lib/libravlo.so.1 lib/libravlo.so lib/pkgconfig/ravlo.pc \
    lib/cmake/ravlo/ravloConfig.cmake bin/ravlo-check share/man/man1/ravlo-check.1.gz share/doc/ravlo/LICENSE \
    share/doc/ravlo/README.md; do
    [ -e "$prefix/$file" ] || fail "tarball has no $file"
done
cmp -s "$prefix/share/doc/ravlo/LICENSE" "$root/LICENSE" || fail "tarball's LICENSE is not the project's"
[ -z "$(find "$prefix/lib" -mindepth 1 -maxdepth 1 -type d ! -name pkgconfig ! -name cmake)" ] ||
    fail "tarball's lib has folders: $(find "$prefix/lib" -mindepth 1 -maxdepth 1 -type d)"
pass
PC_FLAGS=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs ravlo)
LAUNCH=(env LD_LIBRARY_PATH="$prefix/lib")
check_hosts "$prefix" "$scratch/tarball"
check_tool "$prefix/bin/ravlo-check"
/usr/bin/python3 "$root/tests/manual_page.py" "$prefix/bin/ravlo-check" "$prefix/share/man/man1/ravlo-check.1.gz" ||
    fail "the tarball's manual page"
pass
echo "tarball: $checked checks passed: one folder, as the README names it, without Debian files; its tree; hosts" \
    "built against it with CMake and pkg-config and run with LD_LIBRARY_PATH; ravlo-check and its manual page"

# The wheel: tagged for no more than its library needs, installed into a fresh
# virtual environment and used from there as the README shows.
checked=0
wheels=("$dist/ravlo-$version-"*.whl)
[ ${#wheels[@]} -eq 1 ] && [ -f "${wheels[0]}" ] || fail "not one wheel of $version in $dist: ${wheels[*]}"
wheel=${wheels[0]}
unzip -q -o "$wheel" ravlo/libravlo.so.1 ravlo/ravlo-check -d "$scratch/wheel-files"
native=("$scratch/wheel-files/ravlo/libravlo.so.1" "$scratch/wheel-files/ravlo/ravlo-check")
newest_glibc=$(objdump -T "${native[@]}" | grep -o 'GLIBC_2\.[0-9]*' | sort -uV | tail -n 1)
needed=$(objdump -p "${native[@]}" | awk '$1 == "NEEDED" { print $2 }' | sort -u | tr '\n' ' ')
beyond_glibc=$(tr ' ' '\n' <<<"$needed" | grep -v -x -e '' -e libc.so.6 -e libm.so.6 -e libpthread.so.0 -e libdl.so.2 -e librt.so.1 \
    -e ld-linux-x86-64.so.2 || true)
if [ -z "$beyond_glibc" ] && [ -n "$newest_glibc" ]; then
    expected_tag="manylinux_2_${newest_glibc#GLIBC_2.}_$(uname -m)"
else
    expected_tag="linux_$(uname -m)"
fi
[ "$(basename "$wheel")" = "ravlo-$version-py3-none-$expected_tag.whl" ] ||
    fail "$(basename "$wheel") is not tagged $expected_tag (needs $needed, glibc up to $newest_glibc)"
pass
/usr/bin/python3 -m venv "$scratch/venv"
"$scratch/venv/bin/python" -m pip install --quiet --no-index "$wheel"
answer=$(cd "$root" && "$scratch/venv/bin/python" -c "import ravlo; print(ravlo.check('tests/data/samples/pulldown.vob'))")
[ "$answer" = "Result.REPEATED_FIELDS" ] || fail "the installed wheel says $answer of pulldown.vob"
pass
ending=$(cd "$root" && "$scratch/venv/bin/python" -c \
    "import ravlo; print(ravlo.explain('tests/data/samples/pulldown.vob')['evidence']['ending'])")
[ "$ending" = "repeat_first_field" ] || fail "the installed wheel's explain ends pulldown.vob with $ending"
pass
# Its ravlo-check on the environment's PATH.
[ "$(PATH="$scratch/venv/bin:$PATH" command -v ravlo-check)" = "$scratch/venv/bin/ravlo-check" ] ||
    fail "the wheel puts no ravlo-check on the environment's PATH"
PATH="$scratch/venv/bin:$PATH" check_tool ravlo-check
echo "wheel: $checked checks passed: tagged $expected_tag; installed into a fresh virtual environment and run, its" \
    "ravlo-check too"

# make-packages.sh, copied into a folder of its own with the list of what it
# needs, where it can build nothing: it prints what it needs; and one missing
# (its command hidden from PATH) is named before anything is built.
checked=0
copy="$scratch/make-packages"
mkdir -p "$copy/packaging" "$copy/path"
cp "$root/packaging/make-packages.sh" "$root/packaging/needs.sh" "$root/packaging/needs.txt" "$copy/packaging/"
needs=$(bash "$copy/packaging/make-packages.sh" --needs 2>&1) || fail "make-packages.sh --needs: $needs"
grep -qxF dpkg-dev <<<"$needs" || fail "make-packages.sh --needs does not name dpkg-dev: $needs"
pass
IFS=: read -ra path_dirs <<<"$PATH"
for dir in "${path_dirs[@]}"; do
    for command in "$dir"/*; do
        [ -e "$command" ] || continue
        name=$(basename "$command")
        [ "$name" = dpkg-shlibdeps ] || [ -e "$copy/path/$name" ] || ln -s "$command" "$copy/path/$name"
    done
done
status=0
message=$(PATH="$copy/path" bash "$copy/packaging/make-packages.sh" 2>&1) || status=$?
[ "$status" -eq 2 ] && [ "$message" = "make-packages: missing Debian packages: dpkg-dev" ] ||
    fail "make-packages.sh without dpkg-shlibdeps: exit $status, $message"
[ ! -e "$copy/dist" ] || fail "make-packages.sh without dpkg-shlibdeps made dist/"
pass
echo "make-packages.sh: $checked checks passed: it names the $(wc -w <<<"$needs") Debian packages it needs;" \
    "a missing one is named before anything is built"
