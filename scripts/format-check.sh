#!/usr/bin/env bash
# Fails when a C++ file tracked by git is not formatted as .clang-format says; prints the places.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
echo "format: every C++ file is formatted"
