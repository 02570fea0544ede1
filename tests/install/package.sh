#!/bin/sh
# Builds the Debian package from the build tree into a scratch directory, then checks that it
# holds every file a user or a developer installs it for, that it names its dependencies, and
# that the man page it carries documents every option word of the packaged program's usage.
set -eu
build="$1"

work=$(mktemp -d "${TMPDIR:-/tmp}/hxpackage.XXXXXX")
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log"
    exit 1
}
deb=$(find "$work" -maxdepth 1 -name '*.deb')
[ "$(echo "$deb" | wc -l)" -eq 1 ] && [ -n "$deb" ] || { echo "no single .deb in $work"; ls "$work"; exit 1; }

dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's/^\.//' >"$work/contents"
missing=0
for wanted in \
    /usr/bin/Updater \
    /usr/lib/libhalcyonix.so \
    /usr/include/halcyonix/halcyonix.h \
    /usr/include/halcyonix/Halcyonix.hpp \
    /usr/lib/pkgconfig/halcyonix.pc \
    /usr/lib/cmake/Halcyonix/HalcyonixConfig.cmake \
    /usr/lib/cmake/Halcyonix/HalcyonixConfigVersion.cmake \
    /usr/lib/cmake/Halcyonix/HalcyonixTargets.cmake \
    /usr/lib/udev/rules.d/60-voltaris-modules.rules \
    /usr/share/man/man1/Updater.1; do
    grep -qx "$wanted" "$work/contents" || { echo "missing from the package: $wanted"; missing=1; }
done
grep -q '^/usr/lib/libhalcyonix\.so\.[0-9]' "$work/contents" || { echo "missing: the versioned library"; missing=1; }
[ "$missing" -eq 0 ] || { cat "$work/contents"; exit 1; }

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || { echo "version is not $version"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
for library in libcurl zlib1g libzmq libczmq libhidapi libusb-1.0; do
    echo "$depends" | grep -q "$library" || { echo "Depends lacks $library: $depends"; exit 1; }
done

# The packaged program, run from the unpacked tree, names its options in its usage text; the
# man page must document each of them.
dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/bin/Updater" -X 0 -h 2>"$work/usage" >/dev/null || true
words=$(grep -Eo '^     -[A-Za-z-]+' "$work/usage" | sort -u)
[ -n "$words" ] || { echo "the usage text names no options"; cat "$work/usage"; exit 1; }
page="$work/root/usr/share/man/man1/Updater.1"
for word in $words; do
    escaped=$(echo "$word" | sed 's/-/\\\\-/g')
    grep -Eq "^\.B[IR]? $escaped( |$)" "$page" || { echo "the man page does not document $word"; exit 1; }
done
echo "package $(basename "$deb") holds the program, library, headers, pkg-config and CMake files, udev rules and man page"
