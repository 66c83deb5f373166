#!/usr/bin/env bash
# Applies the formatters in place: ruff's safe fixes (import order, unused imports) and its
# format for the Python sources, clang-format for the C++ sources. scripts/lint.sh checks.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lint-tools.sh

"$RUFF" check --fix --quiet . || true  # what it cannot fix, lint.sh reports
"$RUFF" format .
"$CLANG_FORMAT" -i "${CPP_SOURCES[@]}"
