#!/usr/bin/env bash
# Builds the Debian package build-package/obscurion_<version>_<arch>.deb from a
# Release build of the two programs, checks it, and installs it:
#   - lintian finds no error;
#   - the menu entry passes desktop-file-validate, the AppStream metadata and
#     the menu entry it names pass appstreamcli, as packaged;
#   - every manual page renders without a warning;
#   - the package installs with apt-get, and /usr/bin/obscurion-cli --version
#     prints the package's version.
# Installs what is missing first (with sudo when not root). Any failure ends
# the script with a non-zero exit status.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

./scripts/setup.sh
tools=(dpkg-dev lintian desktop-file-utils appstream groff-base)
missing=()
for package in "${tools[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "package: installing ${missing[*]}"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Debian's hardening flags; the package is stripped, so no debug information.
# Optimized as the RelWithDebInfo build the tests and the benchmark measure
# (-O2), not with Release's -O3.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
export DEB_CXXFLAGS_MAINT_STRIP="-g"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

build="build-package"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DOBSCURION_BUILD_TESTS=OFF -DOBSCURION_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DOBSCURION_SYSTEMD_UNIT_DIR=/lib/systemd/system >/dev/null
cmake --build "$build" -j"$(nproc)" --target obscurion obscurion-cli
rm -f "$build"/obscurion_*.deb
(cd "$build" && cpack -G DEB)

debs=("$build"/obscurion_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "package: expected one obscurion_*.deb in $build" >&2
    exit 1
fi
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
echo "package: $deb"
dpkg-deb -f "$deb"

failed=0
fail() {
    echo "package: FAILED: $*" >&2
    failed=1
}

echo "== lintian"
lintian --fail-on error "$deb" || fail "lintian reports errors"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

echo "== desktop-file-validate"
for entry in "$root"/usr/share/applications/*.desktop; do
    desktop-file-validate "$entry" || fail "desktop-file-validate ${entry#"$root"}"
done

# validate-tree also checks that the metadata's launchable names a menu entry
# of the package. No network: a build does not depend on a web site.
echo "== appstreamcli"
for metainfo in "$root"/usr/share/metainfo/*.xml; do
    appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate ${metainfo#"$root"}"
done
appstreamcli validate-tree --no-net "$root" || fail "appstreamcli validate-tree"

echo "== manual pages"
pages=0
for page in "$root"/usr/share/man/man1/*.1.gz; do
    messages=$(zcat "$page" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1) || true
    if [ -n "$messages" ]; then
        fail "${page#"$root"} renders with warnings:"
        echo "$messages" >&2
    fi
    pages=$((pages + 1))
done
for program in "$root"/usr/bin/*; do
    [ -e "$root/usr/share/man/man1/$(basename "$program").1.gz" ] ||
        fail "no manual page for ${program#"$root"}"
done
echo "$pages pages"

echo "== changelog"
changelog_version=$(zcat "$root/usr/share/doc/obscurion/changelog.gz" | dpkg-parsechangelog -l - -S Version)
[ "$changelog_version" = "$version" ] ||
    fail "the changelog's latest entry is $changelog_version, the package $version"

if [ $failed -ne 0 ]; then exit 1; fi

echo "== install"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --reinstall "./$deb"
printed=$(/usr/bin/obscurion-cli --version)
echo "$printed"
if [ "$printed" != "obscurion-cli $version" ]; then
    echo "package: FAILED: /usr/bin/obscurion-cli --version printed '$printed'" >&2
    exit 1
fi
for program in obscurion obscurion-launcher; do
    if [ ! -x "/usr/bin/$program" ]; then
        echo "package: FAILED: the installed package lacks /usr/bin/$program" >&2
        exit 1
    fi
done

echo "package: $deb passes every check and is installed ($((SECONDS - start)) s)"
