#!/usr/bin/env bash
# One command for every test. It installs what the tests need (Debian packages, then each
# interpreter's packages in its own virtual environment under build/), then runs:
#   0. ruff (lint and format) over the Python sources and clang-format over the C++ sources,
#      changing nothing (scripts/lint.sh; scripts/format.sh applies them);
#   1. the C++ unit tests under CTest;
#   2. mypy over the Python part (src/vantik/*.py against the stubs of the native module);
#   3. the Python suite under CPython, once at every instruction-set level this processor runs
#      (the time-boxed fuzz run and scikit-learn's slow estimator checks only at the level the
#      module picks by itself), and under PyPy,
#      each interpreter against its own build of the module;
#   4. the C++ and Python suites again against a build with AddressSanitizer and
#      UndefinedBehaviorSanitizer, including a time-boxed fuzz run;
#   5. the portable wheel, built and installed on a clean Debian root (scripts/test-wheel.sh).
# Set VANTIK_SKIP_PYPY=1, VANTIK_SKIP_SANITIZERS=1 or VANTIK_SKIP_WHEEL=1 to leave a stage out
# while iterating.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
source scripts/venv.sh

system_packages=()
[ "${VANTIK_SKIP_PYPY:-0}" = 1 ] || system_packages+=(pypy3 pypy3-dev pypy3-venv)
bash scripts/install-system-deps.sh "${system_packages[@]}"
use_build_tools

echo "== Lint and format (ruff, clang-format; scripts/format.sh applies them)"
bash scripts/lint.sh

echo "== C++ unit tests"
cmake -S . -B build/cpp-tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DVANTIK_BUILD_TESTS=ON -DVANTIK_BUILD_MODULE=OFF >/dev/null
cmake --build build/cpp-tests -j "$jobs"
(cd build/cpp-tests && ctest --output-on-failure -j "$jobs")

# Installs the package with its test extras into a virtual environment for one interpreter.
install_package() {
    local name=$1 interpreter=$2
    shift 2
    make_venv "build/venv-$name" "$interpreter" "$@"
    "build/venv-$name/bin/python" -m pip install -q -C build-dir="build/wheel-$name" "$root[test]"
}
# Runs the Python suite (or the pytest arguments given) in an interpreter's environment, from the
# tests folder so the source tree is never imported.
python_suite() {
    local name=$1
    shift
    (cd tests/python && "$root/build/venv-$name/bin/python" -m pytest -c "$root/pyproject.toml" \
        --rootdir "$root" "${@:-.}")
}

export VANTIK_FUZZ_SECONDS=${VANTIK_FUZZ_SECONDS:-20}
install_package cpython python3
echo "== mypy (the Python part)"
# The package as a type checker sees it from source: the native module's stubs as the package's
# __init__.pyi and _engine.pyi beside the Python submodules (linked, so errors name the sources).
rm -rf build/mypy && mkdir -p build/mypy/vantik
cp stubs/vantik.pyi build/mypy/vantik/__init__.pyi
cp stubs/_engine.pyi build/mypy/vantik/_engine.pyi
for source in src/vantik/*.py; do ln -s "$root/$source" build/mypy/vantik/; done
(cd build/mypy && MYPYPATH=. "$root/build/venv-cpython/bin/python" -m mypy \
    --config-file "$root/pyproject.toml" --cache-dir "$root/build/mypy-cache" -p vantik)

default_level=$(cd tests/python && "$root/build/venv-cpython/bin/python" -c 'import vantik; print(vantik.cpu_level)')
echo "== Python tests (CPython, $default_level: the level picked at import)"
python_suite cpython

# The levels built below the default one, lowest first.
lower_levels=$(cd tests/python && "$root/build/venv-cpython/bin/python" -c '
import os, vantik
order = ["baseline", "x86-64-v3", "x86-64-v4"]
built = os.listdir(os.path.join(os.path.dirname(vantik.__file__), "vantik-cpu"))
if vantik.cpu_level in order:
    below = order[:order.index(vantik.cpu_level)]
    print(" ".join(l for l in below if any(f.startswith(l + ".") for f in built)))')
for level in $lower_levels; do
    echo "== Python tests (CPython, VANTIK_CPU_LEVEL=$level)"
    VANTIK_CPU_LEVEL=$level python_suite cpython --ignore=test_fuzz.py --ignore=test_sklearn_checks.py .
done

if [ "${VANTIK_SKIP_PYPY:-0}" != 1 ]; then
    echo "== Python tests (PyPy)"
    # NumPy 2.0 is the last release with PyPy 3.9 wheels; take it prebuilt.
    install_package pypy pypy3 --only-binary=:all: "numpy<2.1"
    # Plain asserts: Debian's PyPy 7.3.11 JIT now and then builds a broken syntax tree while
    # pytest rewrites a test module's asserts ("TypeError: expected some sort of stmt, got
    # <ast.Name ...>" at collection), which fails the whole run at random; later PyPy releases
    # fixed it. CPython's runs keep the detailed assertion messages.
    python_suite pypy --assert=plain .
fi

if [ "${VANTIK_SKIP_WHEEL:-0}" != 1 ]; then
    echo "== Portable wheel on a clean system"
    bash scripts/test-wheel.sh
fi

if [ "${VANTIK_SKIP_SANITIZERS:-0}" != 1 ]; then
    echo "== Sanitizer build: C++ and Python suites"
    bash scripts/test-sanitizers.sh "$root/build/venv-cpython/bin/python"
fi
