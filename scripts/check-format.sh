#!/usr/bin/env bash
# Checks that every tracked C++ file is formatted as .clang-format says
# (Debian 12's clang-format 14, installed when missing). Lists the files
# that are not and fails; `clang-format -i <file>` mends one.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/apt-install.sh" clang-format
cd "$root"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
