#!/usr/bin/env bash
# Builds the portable wheel (scripts/build-wheel.sh) and proves it on a clean system: a Debian
# root made with debootstrap that has Python and nothing else (no compiler, no Eigen, no
# OpenBLAS). There it makes a virtual environment, installs the wheel and NumPy, and runs the
# breast-cancer example and a short smoke test (train, predict, save, load, pickle, ONNX bytes).
#
# The root is the host's release: its Python is the one the wheel was built for, and its glibc
# the floor the wheel's tag admits. NumPy is fetched by the host's pip and installed offline.
# Needs root (debootstrap and chroot); elsewhere, or where debootstrap cannot reach Debian's
# archive, it says why and stops without failing, so the rest of the tests still run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

skip() {
    echo "== wheel on a clean system: skipped: $*"
    exit 0
}
[ "$(id -u)" -eq 0 ] || skip "debootstrap and chroot need root"
command -v debootstrap >/dev/null 2>&1 || bash scripts/install-system-deps.sh debootstrap
command -v debootstrap >/dev/null 2>&1 || skip "debootstrap is not installed"
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$release" ] || skip "cannot tell this system's Debian release"

echo "== building the wheel"
wheel=$(bash scripts/build-wheel.sh | tail -n 1)
echo "$wheel ($(du -k "$wheel" | cut -f1) KiB)"

clean=build/clean-root-$release
if [ ! -e "$clean/.complete" ]; then
    echo "== debootstrap $release into $clean"
    rm -rf "$clean"
    if ! debootstrap --variant=minbase --include=python3,python3-venv "$release" "$clean" \
            http://deb.debian.org/debian >build/debootstrap.log 2>&1; then
        tail -n 5 build/debootstrap.log
        rm -rf "$clean"
        skip "debootstrap $release failed (see build/debootstrap.log)"
    fi
    touch "$clean/.complete"
fi
for tool in cc gcc g++ c++; do
    if chroot "$clean" sh -c "command -v $tool" >/dev/null 2>&1; then
        echo "the clean root has a compiler ($tool)" >&2
        exit 1
    fi
done

# What goes in: the wheel, NumPy for the root's Python (the host's pip fetches it), the example.
work=$clean/vantik-check
rm -rf "$work"
mkdir -p "$work/wheels"
cp "$wheel" "$work/wheels/"
python_version=$(chroot "$clean" python3 -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
python3 -m pip download -q --only-binary=:all: --python-version "$python_version" \
    --platform "manylinux_2_17_x86_64" --platform "manylinux2014_x86_64" -d "$work/wheels" numpy
cp -r examples data "$work/"
cp scripts/wheel_smoke.py "$work/"

mount -t proc proc "$clean/proc"
trap 'umount "$clean/proc" 2>/dev/null || true' EXIT
echo "== clean $release root: python3 -m venv, pip install $(basename "$wheel") numpy"
chroot "$clean" sh -c 'cd /vantik-check && python3 -m venv venv &&
    venv/bin/pip install -q --no-index --find-links wheels vantik numpy'
echo "== clean $release root: examples/breast_cancer.py"
output=$(chroot "$clean" sh -c 'cd /vantik-check && venv/bin/python examples/breast_cancer.py')
echo "$output" | tail -n 2
echo "$output" | grep -q "^held-out accuracy: 0.9" || { echo "unexpected example output" >&2; exit 1; }
echo "== clean $release root: smoke test"
chroot "$clean" sh -c 'cd /vantik-check && venv/bin/python wheel_smoke.py'
echo "== the wheel works on a clean $release system"
