#!/usr/bin/env bash
# Connect and stop times of the installed chain (root): through the app's
# connection controller, and through the broker alone, in a private
# namespace with the stand-in service and core. Usage: bench-connect.sh [runs]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench-common.sh"
build_target connection_e2e_tests
exec "$build/tests/app/connection_e2e_tests" --bench "${1:-10}"
