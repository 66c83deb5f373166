#!/usr/bin/env bash
# Installs the system packages the build needs (Eigen headers, OpenBLAS's threaded build for the
# products, GoogleTest for the C++ tests) from Debian's archive, if they are missing. Extra package
# names may be passed as arguments.
set -euo pipefail

packages=(libeigen3-dev libgtest-dev libopenblas-pthread-dev "$@")
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    run=()
elif command -v sudo >/dev/null 2>&1; then
    run=(sudo)
else
    echo "Please install these Debian packages as root: ${missing[*]}" >&2
    exit 1
fi
echo "Installing ${missing[*]} ..."
"${run[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${run[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
