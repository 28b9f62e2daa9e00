#!/usr/bin/env bash
# The project's test command: installs dependencies, builds everything and runs
# every test through ctest.
set -euo pipefail

usage() {
  cat <<'EOF_USAGE'
Usage: scripts/test.sh [-h|--help] [ctest arguments...]

Installs the dependencies (scripts/setup.sh), builds everything and runs
every test with ctest; the arguments go to ctest (for example -LE e2e
leaves out the end-to-end run, -L e2e runs only it, -R <regex> picks tests).

Variables:
  ZARVO_BUILD_DIR   the build folder (default: build/ in the checkout)
  ZARVO_BUILD_JOBS  the build's and ctest's parallel jobs (default: every core)
EOF_USAGE
}
# Asked for first, before anything runs: the set-up and the build take minutes.
if (($# > 0)) && [[ "$1" == -h || "$1" == --help ]]; then
  usage
  exit 0
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZARVO_BUILD_DIR:-$root/build}"
# The build's (and the tests') parallel jobs: every core unless ZARVO_BUILD_JOBS says.
jobs="${ZARVO_BUILD_JOBS:-$(nproc 2>/dev/null || echo 4)}"
# Checked before anything runs: cmake would answer a bad count with its
# whole usage, the cause buried in it.
if [[ ! "$jobs" =~ ^[0-9]+$ ]] || ((10#$jobs < 1)); then
  echo "test.sh: ZARVO_BUILD_JOBS must be a whole number of 1 or more (the build's parallel jobs), not '$jobs'" >&2
  exit 2
fi

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
