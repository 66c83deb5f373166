# The linters and formatters, pinned, in build/venv-lint (sourced by lint.sh and format.sh).
# Exports RUFF and CLANG_FORMAT and CPP_SOURCES (the C++ files they cover, from git).
source "$(dirname "${BASH_SOURCE[0]}")/venv.sh"
make_venv build/venv-lint python3 "ruff==0.17.8" "clang-format==23.1.8"
RUFF=build/venv-lint/bin/ruff
CLANG_FORMAT=build/venv-lint/bin/clang-format
mapfile -t CPP_SOURCES < <(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/cpp/*.cpp' \
    'tests/cpp/*.hpp' 'benchmarks/cpp/*.cpp' 'benchmarks/cpp/*.hpp')
