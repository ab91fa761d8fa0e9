#!/usr/bin/env bash
# Installs what TavloDodurod needs to build, test and run on Debian 12 (as root, or with sudo).
set -euo pipefail

packages=(
    build-essential cmake pkg-config clang dpkg-dev file lintian
    libasio-dev libicu-dev libsoxr-dev libpulse-dev libpipewire-0.3-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    pulseaudio pulseaudio-utils sox jq
    libspeexdsp-dev libwebrtc-audio-processing-dev espeak-ng pocketsphinx pocketsphinx-en-us
    pipewire pipewire-bin pipewire-pulse wireplumber dbus
    python3 python3-setuptools mypy
    nodejs node-typescript
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
