#!/usr/bin/env bash
# The Debian package as a user gets it: built by cpack from a build directory, unpacked into a
# scratch root, and its tavlo-record run from there (with the TavloDodurod beside it) against a
# private audio server.
#
#   package-test.sh BUILD_DIR VERSION
#
# TAVLO_TEST_SERVER chooses the server, as for the live tests.
set -euo pipefail

build=$(cd "${1:?usage: package-test.sh BUILD_DIR VERSION}" && pwd)
version=${2:?missing VERSION}
fixture=$(cd "$(dirname "$0")/../live" && pwd)/pulse-fixture.sh
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavlo-package.XXXXXX")
cleanup() {
    "$fixture" stop "$scratch/server" >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "package test: $*" >&2
    exit 1
}

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log" >&2
    fail "cpack failed"
fi
packages=("$scratch"/out/*.deb)
[[ ${#packages[@]} -eq 1 && -f ${packages[0]} ]] || fail "expected one package, found: ${packages[*]}"
deb=${packages[0]}
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"

[[ $(dpkg-deb -f "$deb" Package) == tavlododurod ]] || fail "package name: $(dpkg-deb -f "$deb" Package)"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "version: $(dpkg-deb -f "$deb" Version), not $version"

# The programs and their documents, and nothing of the tests, benchmarks or fuzzers.
expected=(
    ./usr/bin/TavloDodurod
    ./usr/bin/tavlo-record
    ./usr/share/doc/tavlododurod/LICENSE
    ./usr/share/doc/tavlododurod/README.md
    ./usr/share/doc/tavlododurod/protocol.md
)
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | LC_ALL=C sort)
[[ $files == "$(printf '%s\n' "${expected[@]}")" ]] || fail "the package holds:"$'\n'"$files"

# From the shlibs of what the programs link; ICU's package name carries its version.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libpulse0 libsoxr0 'libicu[0-9]+'; do
    [[ $depends =~ (^|,\ )$library(\ |,|$) ]] || fail "Depends names no $library"
done

root=$scratch/root
dpkg-deb -x "$deb" "$root"

"$fixture" start "$scratch/server" >"$scratch/server.env"
while IFS= read -r line; do
    case $line in
    *=*) export "$line" ;;
    *) unset "$line" ;;
    esac
done <"$scratch/server.env"

# Neither program may come from the build tree: tavlo-record finds the helper beside itself.
listing=$(timeout 30 "$root/usr/bin/tavlo-record" --list 2>&1) || fail "tavlo-record --list failed:"$'\n'"$listing"
for row in 'fake_mic_a +Fake Mic A +yes' 'fake_mic_b +Fake Mic B'; do
    grep -Eq "^ +$row *\$" <<<"$listing" || fail "no row '$row' in the listing:"$'\n'"$listing"
done

events=$(timeout 30 "$root/usr/bin/tavlo-record" --list --json 2>&1) || fail "tavlo-record --list --json failed:"$'\n'"$events"
devices=$(grep -F '"event":"devices"' <<<"$events") || fail "no devices event:"$'\n'"$events"
for device in '{"isDefault":true,"name":"Fake Mic A","uid":"fake_mic_a"}' \
              '{"isDefault":false,"name":"Fake Mic B","uid":"fake_mic_b"}'; do
    grep -qF "$device" <<<"$devices" || fail "$device missing from: $devices"
done
echo "tavlo-record --list from the package lists fake_mic_a and fake_mic_b"
