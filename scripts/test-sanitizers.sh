#!/usr/bin/env bash
# Builds the C++ unit tests and the Python module with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs both suites; the Python suite includes the bounded fuzz run
# (VANTIK_FUZZ_SECONDS, default 45). Any sanitizer report fails the run.
#
#   scripts/test-sanitizers.sh [PYTHON]
#
# PYTHON (or $VANTIK_SANITIZE_PYTHON) is the interpreter of a virtual environment with
# pybind11<3, numpy, pytest and hypothesis (any that are missing are installed into it); without
# one, build/venv-asan is created and used.
# The builds come from the presets in CMakePresets.json: "sanitize" builds the tests and the module
# (baseline level only) in build/asan, the module installed in build/asan/site; sanitizer reports
# go to build/sanitizer-logs. VANTIK_TSAN=1 adds the "tsan" preset's ThreadSanitizer build of the
# module (build/tsan) and runs the thread tests against it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
source scripts/venv.sh

bash scripts/install-system-deps.sh
use_build_tools

python=${1:-${VANTIK_SANITIZE_PYTHON:-}}
if [ -z "$python" ]; then
    make_venv build/venv-asan python3
    python=$root/build/venv-asan/bin/python
fi
"$python" -c "import pybind11, numpy, pytest, hypothesis" 2>/dev/null ||
    "$python" -m pip install -q "pybind11>=2.12,<3" numpy pytest hypothesis
python_flags=("-DPython_EXECUTABLE=$python" "-Dpybind11_DIR=$("$python" -m pybind11 --cmakedir)")

logs=$root/build/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"
# halt_on_error and abort_on_error make every report end the process with a failure;
# allocator_may_return_null lets an impossible allocation fail as it does without the sanitizer
# (std::bad_alloc, MemoryError) instead of being reported. Reports also go to $logs, so one
# written by a child process whose exit status nobody checks still fails the run.
asan_common="halt_on_error=1:abort_on_error=1:allocator_may_return_null=1:log_path=$logs/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
report_and_check_logs() {
    local found=0
    for log in "$logs"/*; do
        [ -e "$log" ] || continue
        if grep -qE "ERROR: |runtime error|SUMMARY: " "$log"; then
            echo "== sanitizer report: $log"
            cat "$log"
            found=1
        fi
    done
    return $found
}

echo "== build (preset sanitize)"
start=$SECONDS
cmake --preset sanitize "${python_flags[@]}" >/dev/null
cmake --build build/asan -j "$jobs"
# Installed the way a wheel lays it out (the module, its engine build, its type stubs).
site=$root/build/asan/site
rm -rf "$site"
cmake --install build/asan --prefix "$site" >/dev/null
echo "build: $((SECONDS - start)) s"

echo "== C++ unit tests (address, undefined)"
start=$SECONDS
(cd build/asan &&
    ASAN_OPTIONS="detect_leaks=1:$asan_common" ctest --output-on-failure -j "$jobs")
report_and_check_logs
echo "C++ tests: $((SECONDS - start)) s"

echo "== Python tests (address, undefined)"
start=$SECONDS
# The interpreter is not built with the sanitizer: the runtime is preloaded, and leak detection
# stays off because the interpreter keeps its own allocations until exit.
runtime="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
run_python() {
    LD_PRELOAD=$runtime ASAN_OPTIONS="detect_leaks=0:$asan_common" \
        PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}" "$python" "$@"
}
run_python -c "
import vantik, os
assert os.path.dirname(vantik.__file__) == '$site', vantik.__file__
print('module:', vantik.__file__)"
status=0
# scikit-learn's estimator checks (slow, Python-level) run once, in test.sh's plain CPython run.
(cd tests/python && run_python -m pytest -c "$root/pyproject.toml" --rootdir "$root" \
    -p no:cacheprovider --ignore="$root/tests/python/test_sklearn_checks.py" "$root/tests/python") ||
    status=$?
report_and_check_logs || status=1
[ -f build/fuzz-stats.txt ] && cat build/fuzz-stats.txt
echo "Python tests: $((SECONDS - start)) s"

# Optional: ThreadSanitizer over the thread tests (VANTIK_TSAN=1). With one engine thread the
# products stay on the calling thread, so every report is about the threads Python starts.
if [ "${VANTIK_TSAN:-0}" = 1 ] && [ $status = 0 ]; then
    echo "== Thread tests (thread)"
    start=$SECONDS
    cmake --preset tsan "${python_flags[@]}" >/dev/null
    cmake --build build/tsan -j "$jobs"
    rm -rf build/tsan/site
    cmake --install build/tsan --prefix build/tsan/site >/dev/null
    (cd tests/python && LD_PRELOAD="$(gcc -print-file-name=libtsan.so)" OMP_NUM_THREADS=1 \
        TSAN_OPTIONS="halt_on_error=1:allocator_may_return_null=1:log_path=$logs/tsan" \
        PYTHONPATH="$root/build/tsan/site" "$python" -m pytest -c "$root/pyproject.toml" \
        --rootdir "$root" -p no:cacheprovider test_threads.py test_memory.py) || status=$?
    report_and_check_logs || status=1
    echo "Thread tests: $((SECONDS - start)) s"
fi
exit $status
