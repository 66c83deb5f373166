#!/usr/bin/env bash
# Checks, changing nothing: ruff's lint and format for the Python sources (configured in
# pyproject.toml) and clang-format for the C++ sources (.clang-format). Fails on any finding;
# scripts/format.sh applies the formatters.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lint-tools.sh

status=0
echo "== ruff check"
"$RUFF" check . || status=1
echo "== ruff format --check"
"$RUFF" format --check . || status=1
echo "== clang-format"
"$CLANG_FORMAT" --dry-run -Werror "${CPP_SOURCES[@]}" || status=1
exit $status
