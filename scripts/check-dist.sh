#!/usr/bin/env bash
# Release check. Builds the sdist and a wheel into dist/, then proves the sdist is enough on its
# own: a wheel built from it in a fresh virtual environment (only the package index to draw on) is
# installed with the test extras into another fresh environment, and the Python test suite runs
# against that installation from a directory outside the source tree. Both wheels are checked for
# portable compiler flags and for the module, its engine build for every instruction-set level
# and its type stubs.
#
# Usage: bash scripts/check-dist.sh      (PYTHON=python3.x to pick the interpreter, KEEP=1 to keep
#                                          the work directory; it is kept anyway when a step fails)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/venv.sh
python=${PYTHON:-python3}
work=$(mktemp -d "${TMPDIR:-/tmp}/vantik-dist.XXXXXX")
timings=()
step_name=
end_step() {
    [ -z "$step_name" ] || timings+=("$(printf '%5d s  %s' $((SECONDS - step_start)) "$step_name")")
}
cleanup() {
    local status=$?
    end_step
    echo "== timings"
    printf '%s\n' "${timings[@]}" "$(printf '%5d s  in all' "$SECONDS")"
    if [ "$status" -eq 0 ] && [ -z "${KEEP:-}" ]; then rm -rf "$work"; else echo "work directory kept: $work"; fi
}
trap cleanup EXIT

step() {
    end_step
    step_name=$1
    step_start=$SECONDS
    echo "== $step_name"
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
# Runs a command with its output in a log file; shows the end of the log if it fails.
logged() {
    local log=$1
    shift
    "$@" >"$log" 2>&1 || { tail -n 60 "$log"; fail "$* (full log: $log)"; }
}
# A shared wheel must not be tuned for the build machine's processor.
check_portable() {
    local log=$1 build_dir=$2
    grep -q -- '-ffp-contract=off' "$log" || fail "$log shows no compile command (is the build verbose?)"
    if grep -E -- '-m(arch|tune|cpu)=native' "$log"; then fail "processor-specific flags in $log"; fi
    grep -qx 'VANTIK_NATIVE:BOOL=OFF' "$build_dir/CMakeCache.txt" || fail "VANTIK_NATIVE is not OFF in $build_dir"
    for level in x86-64 x86-64-v3 x86-64-v4; do
        grep -q -- "-march=$level " "$log" || fail "$log shows no compile command with -march=$level"
    done
}
check_wheel_contents() {
    local listing
    listing=$("$python" -m zipfile -l "$1")
    for pattern in '^vantik\..*\.so ' '^vantik-cpu/baseline\..*\.so ' '^vantik-cpu/x86-64-v3\..*\.so ' \
                   '^vantik-cpu/x86-64-v4\..*\.so ' '^vantik\.pyi ' '^vantik-stubs/__init__\.pyi ' \
                   '^vantik/sklearn\.py ' '^vantik-stubs/sklearn\.pyi '; do
        grep -qE "$pattern" <<<"$listing" || fail "$1 lacks an entry matching $pattern"
    done
}

step "build the sdist and a wheel from it (python -m build)"
logged "$work/pip-build.log" make_venv "$work/venv-build" "$python" build
rm -f dist/vantik-*.tar.gz dist/vantik-*.whl
logged "$work/build.log" "$work/venv-build/bin/python" -m build --outdir dist \
    -Cbuild.verbose=true -Cbuild-dir="$work/build-dist" .
sdist=$(ls dist/vantik-*.tar.gz)
wheel=$(ls dist/vantik-*.whl)
echo "$sdist"
echo "$wheel"
check_portable "$work/build.log" "$work/build-dist"
check_wheel_contents "$wheel"

step "check the sdist's contents"
prefix=$(basename "$sdist" .tar.gz)/
tar -tzf "$sdist" | sed "s|^$prefix||" | sort >"$work/sdist-files.txt"
git ls-files --cached --others --exclude-standard -- \
    CHANGELOG.md CMakeLists.txt CMakePresets.json LICENSE pyproject.toml README.md data docs examples scripts src stubs tests | sort >"$work/wanted-files.txt"
[ -s "$work/wanted-files.txt" ] || fail "git lists no source files"
missing=$(comm -23 "$work/wanted-files.txt" "$work/sdist-files.txt")
[ -z "$missing" ] || fail "missing from the sdist: $missing"
if grep -E '^(build|dist)/' "$work/sdist-files.txt"; then fail "build output in the sdist"; fi
echo "$(wc -l <"$work/sdist-files.txt") entries, all $(wc -l <"$work/wanted-files.txt") source files present"

step "build a wheel from the sdist in a fresh environment (pip wheel)"
logged "$work/venv-sdist.log" make_venv "$work/venv-sdist" "$python"
logged "$work/sdist-wheel.log" "$work/venv-sdist/bin/python" -m pip wheel --no-deps -v -w "$work/wheelhouse" \
    --config-settings=build.verbose=true --config-settings=build-dir="$work/build-sdist" "$sdist"
sdist_wheel=$(ls "$work"/wheelhouse/vantik-*.whl)
echo "$sdist_wheel"
check_portable "$work/sdist-wheel.log" "$work/build-sdist"
check_wheel_contents "$sdist_wheel"

step "install that wheel with the test extras into a fresh environment"
logged "$work/install.log" make_venv "$work/venv-test" "$python" "$sdist_wheel[test]"
mkdir "$work/run"
cd "$work/run"
installed=$("$work/venv-test/bin/python" -c 'import vantik; print(vantik.__file__)')
case $installed in
    "$work/venv-test/"*) echo "vantik imported from $installed" ;;
    *) fail "vantik imported from $installed, not from the test environment" ;;
esac

step "run the Python tests against the installed wheel"
PYTHONDONTWRITEBYTECODE=1 "$work/venv-test/bin/python" -m pytest -c "$root/pyproject.toml" --rootdir "$root" \
    -p no:cacheprovider "$root/tests/python"

