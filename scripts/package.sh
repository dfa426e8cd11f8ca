#!/usr/bin/env bash
# Builds the Debian packages tamarel and tamarel-server from this checkout
# into build-package/ and checks them as a distribution would: lintian (warnings fail too),
# desktop-file-validate, appstreamcli validate and systemd-analyze verify.
# Non-zero when a build step or a check fails.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_missing "${TAMAREL_PACKAGES[@]}" dpkg-dev file lintian desktop-file-utils appstream systemd

dir="$TAMAREL_ROOT/build-package"
rm -rf "$dir/packages"
# Debian's own compiler and linker flags, hardening included. CMake reads
# CXXFLAGS and LDFLAGS from the environment only when a folder is configured
# the first time, and CPPFLAGS (where -D_FORTIFY_SOURCE is) never: all of
# them are given on its command line, the preprocessor's with the compiler's.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
cmake -S "$TAMAREL_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" \
    -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" -DCMAKE_MODULE_LINKER_FLAGS="$LDFLAGS" \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DCPACK_PACKAGE_DIRECTORY="$dir/packages"
# The flags reach the compiler: the server's own sources are built with them.
grep -q -- "-D_FORTIFY_SOURCE=2" "$dir/compile_commands.json" || {
    echo "dpkg-buildflags' CPPFLAGS did not reach the compiler" >&2
    exit 1
}
cmake --build "$dir" -j "$(nproc)" --target tamarel tamarel-server tamarel_install_files
(cd "$dir" && cpack -G DEB)

debs=("$dir"/packages/*.deb)
echo "Built: ${debs[*]}"

# What the packages hold, unpacked, for the checks of single files.
tree="$dir/packages/tree"
mkdir -p "$tree"
for deb in "${debs[@]}"; do
    dpkg-deb --info "$deb"
    dpkg-deb --contents "$deb"
    dpkg-deb -x "$deb" "$tree"
done

lintian --fail-on error,warning --display-level ">=warning" --info "${debs[@]}"
# Hardening is checked at lintian's most pedantic level: any hardening tag fails.
hardening=$(lintian --display-level ">=pedantic" "${debs[@]}" | grep -E '^[A-Z]: [^ ]+: hardening-' || true)
if [ -n "$hardening" ]; then
    echo "lintian (hardening): $hardening" >&2
    exit 1
fi
desktop-file-validate "$tree"/usr/share/applications/*.desktop
appstreamcli validate --no-net "$tree"/usr/share/metainfo/*.metainfo.xml
# The unit is checked against the programs it names, in the unpacked tree
# beside this system's own units; any remark counts as a failure.
root="$dir/packages/verify-root"
mkdir -p "$root"
cp -a "$tree/." "$root/"
cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
remarks=$(systemd-analyze verify --man=no --root="$root" /lib/systemd/system/tamarel-server.service 2>&1) || true
if [ -n "$remarks" ]; then
    echo "systemd-analyze verify: $remarks" >&2
    exit 1
fi
systemd-analyze security --offline=true --root="$root" tamarel-server.service | tail -n 1
echo "Packages built and checked: ${debs[*]}"
