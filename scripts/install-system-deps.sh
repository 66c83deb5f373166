#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if they are missing: a C++ compiler,
# the Eigen headers, OpenBLAS's threaded build for the
# products, GoogleTest for the C++ tests, and what python3 needs to make virtual
# environments and build extension modules. Extra package names may be passed as arguments.
# Python packages never come from here: the scripts install them into virtual environments.
set -euo pipefail

# The build's Debian packages: add a library here.
packages=(g++ libeigen3-dev libgtest-dev libopenblas-pthread-dev)
# Debian's python3 makes virtual environments only with python3-venv (ensurepip), and builds
# extension modules only with its headers.
if ! python3 -c 'import ensurepip, venv' 2>/dev/null; then
    packages+=(python3-venv)
fi
if ! python3 -c 'import os, sysconfig; assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' 2>/dev/null; then
    packages+=(python3-dev)
fi
packages+=("$@")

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
