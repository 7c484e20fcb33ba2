#!/usr/bin/env bash
# Builds the release packages into dist/ at the project root:
#   ravlo-VERSION-windows-x86.zip, ravlo-VERSION-windows-x64.zip,
#   ravlo-VERSION-linux-x86_64.tar.gz, and the Debian packages libravlo1,
#   libravlo-dev and ravlo-tools, and the Python wheel ravlo-VERSION-*.whl
#   around the Linux library.
# Needs CMake 3.25, Ninja, g++, MinGW-w64 for both architectures, llvm-dlltool,
# dpkg-shlibdeps, gzip and Python's build (Debian: cmake ninja-build g++
# g++-mingw-w64-i686 g++-mingw-w64-x86-64 llvm dpkg-dev gzip python3-build
# python3-setuptools python3-wheel).
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for tool in cmake ninja g++ i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix dpkg-shlibdeps gzip; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
command -v llvm-dlltool >/dev/null || command -v llvm-dlltool-14 >/dev/null || missing+=(llvm-dlltool)
/usr/bin/python3 -c 'import build, setuptools, wheel' 2>/dev/null || missing+=(python3-build)
if [ ${#missing[@]} -gt 0 ]; then
    echo "make-packages: missing ${missing[*]}" >&2
    exit 2
fi

rm -rf dist
mkdir dist
package() {
    local preset=$1 generators=$2
    cmake --preset "$preset" --fresh >/dev/null
    cmake --build --preset "$preset"
    local staging="build-$preset/packages"
    rm -rf "$staging"
    cpack --config "build-$preset/CPackConfig.cmake" -G "$generators" -B "$staging" >/dev/null
    find "$staging" -maxdepth 1 -type f \( -name '*.zip' -o -name '*.tar.gz' -o -name '*.deb' \) -exec mv {} dist/ \;
}
package release-linux DEB
# The wheel carries the library and the ravlo-check the Debian packages carry;
# its version is the
# one CMake has from the project.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-release-linux/CMakeCache.txt)
/usr/bin/python3 python/build_wheel.py --library build-release-linux/lib/libravlo.so.1 \
    --tool build-release-linux/bin/ravlo-check --version "$version" --outdir dist >/dev/null
package release-linux-tarball TGZ
package release-windows-x86 ZIP
package release-windows-x64 ZIP

ls -l dist
