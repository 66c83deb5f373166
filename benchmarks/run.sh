#!/usr/bin/env bash
# The whole benchmark in one command:
#
#   bash benchmarks/run.sh [run.py options]      e.g. --quick --rounds 1
#   VANTIK_BENCH_NATIVE=1 bash benchmarks/run.sh  also a -march=native build, side by side
#
# Installs what it needs (Debian packages, virtual environments, the C++ step benchmark), all
# under build/ and reused on the next call, rebuilds vantik incrementally from this tree in each
# environment, then runs benchmarks/run.py with the vantik variants and the step benchmark.
#
#   build/venv-bench           CPython: vantik's default build (what README command 1 installs:
#                              every instruction-set level, the best one picked at import),
#                              torch, scikit-learn, numpy, onnxruntime
#   build/venv-bench-pypy      PyPy: vantik's default build, numpy
#   build/venv-bench-native    CPython: vantik built with -march=native (VANTIK_BENCH_NATIVE=1)
#   build/bench-cpp            step_benchmark, built with -march=native
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
started=$SECONDS

bash scripts/install-system-deps.sh pypy3 pypy3-dev pypy3-venv

source scripts/venv.sh
# Creates a virtual environment once and installs the given requirements (scripts/venv.sh).
venv() {
    local name=$1
    shift
    make_venv "build/venv-$name" "$@"
}

# (Re)builds vantik from this tree into a venv. The CMake build directory is kept and the build
# requirements live in the venv (no isolated build environment, whose temporary paths would make
# CMake start afresh), so only what changed is recompiled.
install_vantik() {
    local name=$1 native=$2
    echo "== building vantik into build/venv-$name (VANTIK_NATIVE=$native)"
    "build/venv-$name/bin/python" -m pip install -q "${build_requires[@]}"
    "build/venv-$name/bin/python" -m pip install -q --no-build-isolation \
        -C build-dir="$root/build/bench-wheel-$name" \
        -C cmake.define.VANTIK_NATIVE="$native" "$root"
}

# torch comes from the CPU wheel on local disk; exactly this version is compared against.
# onnxruntime serves the exported vantik models in the predict workloads.
# cmake and ninja serve the module builds and the C++ step benchmark.
venv bench python3 "torch==2.13.0" scikit-learn numpy threadpoolctl onnxruntime pytest "cmake>=3.18" ninja
export PATH="$root/build/venv-bench/bin:$PATH"
native=${VANTIK_BENCH_NATIVE:-0}
[ "$native" != 1 ] || venv bench-native python3 numpy
venv bench-pypy pypy3
# NumPy 2.0 is the last release with PyPy 3.9 wheels; take it prebuilt.
build/venv-bench-pypy/bin/python -m pip install -q --only-binary=:all: "numpy<2.1"

# the [build-system] requirements of pyproject.toml
mapfile -t build_requires < <(build/venv-bench/bin/python -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))')
[ ${#build_requires[@]} -gt 0 ] || { echo "cannot read the build requirements" >&2; exit 1; }
install_vantik bench OFF
[ "$native" != 1 ] || install_vantik bench-native ON
install_vantik bench-pypy OFF
variants=(--python vantik-pypy="$root/build/venv-bench-pypy/bin/python")
[ "$native" != 1 ] || variants+=(--python vantik-native="$root/build/venv-bench-native/bin/python")

echo "== building the C++ step benchmark (build/bench-cpp)"
cmake -S . -B build/bench-cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTIK_BUILD_MODULE=OFF \
      -DVANTIK_BUILD_BENCHMARKS=ON -DVANTIK_NATIVE=ON >/dev/null
cmake --build build/bench-cpp -j "$jobs" --target step_benchmark >/dev/null

echo "== setup took $((SECONDS - started)) s; benchmarking"
status=0
build/venv-bench/bin/python benchmarks/run.py \
    "${variants[@]}" \
    --step-benchmark "$root/build/bench-cpp/step_benchmark" \
    "$@" || status=$?
echo "== run.sh took $((SECONDS - started)) s"
exit $status
