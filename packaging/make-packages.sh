#!/usr/bin/env bash
# Builds the release packages into dist/ at the project root:
#   ravlo-VERSION-windows-x86.zip, ravlo-VERSION-windows-x64.zip,
#   ravlo-VERSION-linux-x86_64.tar.gz, and the Debian packages libravlo1,
#   libravlo-dev and ravlo-tools, and the Python wheel ravlo-VERSION-*.whl
#   around the Linux library.
#
# usage: make-packages.sh            builds them
#        make-packages.sh --needs    prints the Debian packages it needs
set -euo pipefail
cd "$(dirname "$0")/.."

# The Debian packages it needs: packaging/needs.txt, under [packages].
if [ "${1-}" = --needs ]; then
    exec bash packaging/needs.sh packages
fi
[ $# -eq 0 ] || { echo "usage: make-packages.sh [--needs]" >&2; exit 2; }
if ! missing=$(bash packaging/needs.sh --missing packages 2>/dev/null); then
    echo "make-packages: missing Debian packages:" $missing >&2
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
