#!/usr/bin/env bash
# The project's test command: installs dependencies, builds everything and runs
# every test through ctest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZARVO_BUILD_DIR:-$root/build}"
# The build's (and the tests') parallel jobs: every core unless ZARVO_BUILD_JOBS says.
jobs="${ZARVO_BUILD_JOBS:-$(nproc 2>/dev/null || echo 4)}"

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
