#!/usr/bin/env bash
# The Debian package as a user gets it: built by cpack from a build directory, checked by
# lintian, unpacked into a scratch root, its clients imported from there, and its tavlo-record run
# from there (with the TavloDodurod beside it) without an audio server and against a private one.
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
# The first Debian revision of the project's version, as the changelog's latest entry says.
package_version=$(dpkg-deb -f "$deb" Version)
[[ $package_version == "$version-1" ]] || fail "version: $package_version, not $version-1"
changelog_version=$(dpkg-deb --fsys-tarfile "$deb" |
    tar -xO ./usr/share/doc/tavlododurod/changelog.Debian.gz | gunzip | sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p')
[[ $changelog_version == "$package_version" ]] ||
    fail "the changelog's latest entry is $changelog_version, the package $package_version"

# The programs, their manual pages and documents, and the clients' whole folders (as they are in
# the source tree when this runs); nothing of the tests, benchmarks or fuzzers.
source=$(cd "$(dirname "$0")/../.." && pwd)
expected=(
    ./usr/bin/TavloDodurod
    ./usr/bin/tavlo-record
    ./usr/share/doc/tavlododurod/LICENSE
    ./usr/share/doc/tavlododurod/README.md
    ./usr/share/doc/tavlododurod/changelog.Debian.gz
    ./usr/share/doc/tavlododurod/copyright
    ./usr/share/doc/tavlododurod/protocol.md
    ./usr/share/lintian/overrides/tavlododurod
    ./usr/share/man/man1/TavloDodurod.1.gz
    ./usr/share/man/man1/tavlo-record.1.gz
    ./usr/share/nodejs/tavlododurod/package.json
)
while IFS= read -r file; do
    expected+=("./usr/lib/python3/dist-packages/$file")
done < <(cd "$source/clients/python/src" && find tavlododurod -type f ! -name '*.pyc' ! -path '*/__pycache__/*')
while IFS= read -r file; do
    expected+=("./usr/share/nodejs/tavlododurod/$file")
done < <(cd "$source/clients/node" && { find lib -type f; find . -maxdepth 1 -name '*.d.ts' -printf '%P\n'; })
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | LC_ALL=C sort)
[[ $files == "$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)" ]] ||
    fail "the package holds:"$'\n'"$files"$'\n'"expected:"$'\n'"$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)"

# Clean at error and warning level; the hardening tags are only informational to lintian, so they
# are looked for by name. Tags overridden on purpose, each with its reason, are in
# cmake/debian/lintian-overrides.
if ! lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" >"$scratch/lintian.log" 2>&1; then
    cat "$scratch/lintian.log" >&2
    fail "lintian found errors or warnings"
fi
if grep -E '^[EWI]: [^ ]+: hardening-' "$scratch/lintian.log" >&2; then
    fail "a program is built without hardening"
fi
for program in TavloDodurod tavlo-record; do
    dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/bin/$program" >"$scratch/$program"
    [[ $(nm -D --undefined-only "$scratch/$program") == *" __stack_chk_fail@"* ]] ||
        fail "$program is built without the stack protector"
done
echo "lintian: no error, warning or hardening tag; both programs have the stack protector"

# From the shlibs of what the programs link; ICU's package name carries its version.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libpulse0 libsoxr0 libspeexdsp1 libwebrtc-audio-processing1 'libicu[0-9]+'; do
    [[ $depends =~ (^|,\ )$library(\ |,|$) ]] || fail "Depends names no $library"
done

root=$scratch/root
dpkg-deb -x "$deb" "$root"

# Each client imports from the scratch root, and from there only.
python=$(PYTHONPATH=$root/usr/lib/python3/dist-packages python3 -s -c \
    'import tavlododurod; print(tavlododurod.__file__)') || fail "python3 cannot import tavlododurod"
[[ $python == "$root"/* ]] || fail "python3 imported tavlododurod from $python"
if command -v node >/dev/null; then
    node=$(NODE_PATH=$root/usr/share/nodejs node -e \
        "require('tavlododurod'); console.log(require.resolve('tavlododurod'))") ||
        fail "node cannot require tavlododurod"
    [[ $node == "$root"/* ]] || fail "node required tavlododurod from $node"
    echo "the clients import from the package: $python, $node"
else
    echo "node is not installed: the Node client's import is not checked"
fi

# The private server's environment, before that server runs: a client finds no server there.
while IFS= read -r line; do
    case $line in
    *=*) export "$line" ;;
    *) unset "$line" ;;
    esac
done < <("$fixture" env "$scratch/server")

# Without a server, the lists say so rather than look like a machine without devices.
listing=$(timeout 30 "$root/usr/bin/tavlo-record" --list 2>&1) ||
    fail "tavlo-record --list without a server failed:"$'\n'"$listing"
[[ $(grep -c '^  (none: no audio server answered (.\+))$' <<<"$listing") -eq 2 ]] ||
    fail "without a server, the listing does not say so:"$'\n'"$listing"

"$fixture" start "$scratch/server" >/dev/null

# Neither program may come from the build tree: tavlo-record finds the helper beside itself.
listing=$(timeout 30 "$root/usr/bin/tavlo-record" --list 2>&1) || fail "tavlo-record --list failed:"$'\n'"$listing"
for row in 'fake_mic_a +Fake Mic A +yes' 'fake_mic_b +Fake Mic B'; do
    grep -Eq "^ +$row *\$" <<<"$listing" || fail "no row '$row' in the listing:"$'\n'"$listing"
done
grep -Eqv '^(Input devices|Applications) \(|^  |^$' <<<"$listing" &&
    fail "the listing holds more than the two lists:"$'\n'"$listing"

events=$(timeout 30 "$root/usr/bin/tavlo-record" --list --json 2>&1) || fail "tavlo-record --list --json failed:"$'\n'"$events"
devices=$(grep -F '"event":"devices"' <<<"$events") || fail "no devices event:"$'\n'"$events"
for device in '{"isDefault":true,"name":"Fake Mic A","uid":"fake_mic_a"}' \
              '{"isDefault":false,"name":"Fake Mic B","uid":"fake_mic_b"}'; do
    grep -qF "$device" <<<"$devices" || fail "$device missing from: $devices"
done
echo "tavlo-record --list from the package lists fake_mic_a and fake_mic_b, and says when no server answers"
