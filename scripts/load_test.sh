#!/usr/bin/env bash
# Runs the whole test suite (ctest, in an existing build: scripts/test.sh
# makes one) beside a CPU load of twice the cores, to show that no test
# depends on a quiet machine. Arguments go to ctest. Needs stress-ng.
#
#   ZARVO_BUILD_DIR    the build to test (default: build/ beside scripts/)
#   ZARVO_BUILD_JOBS   ctest's parallel jobs (default: every core)
#   ZARVO_LOAD_WORKERS the CPU load's workers (default: twice the cores)
set -euo pipefail

usage() {
  cat <<'EOF_USAGE'
Usage: scripts/load_test.sh [-h|--help] [ctest arguments...]

Runs the tests of an existing build (scripts/test.sh makes one) with ctest
beside a CPU load of twice the cores (stress-ng); the arguments go to ctest.

Variables:
  ZARVO_BUILD_DIR     the build to test (default: build/ in the checkout)
  ZARVO_BUILD_JOBS    ctest's parallel jobs (default: every core)
  ZARVO_LOAD_WORKERS  the CPU load's workers (default: twice the cores)
EOF_USAGE
}
if (($# > 0)) && [[ "$1" == -h || "$1" == --help ]]; then
  usage
  exit 0
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZARVO_BUILD_DIR:-$root/build}"
cores="$(nproc 2>/dev/null || echo 4)"
jobs="${ZARVO_BUILD_JOBS:-$cores}"
workers="${ZARVO_LOAD_WORKERS:-$((2 * cores))}"

if ! command -v stress-ng >/dev/null 2>&1; then
  echo "load_test.sh: stress-ng is not installed; it is the Debian package stress-ng:" >&2
  echo "  sudo apt-get install stress-ng" >&2
  exit 2
fi
if [[ ! -f "$build/CTestTestfile.cmake" ]]; then
  echo "load_test.sh: no build in $build; run scripts/test.sh first (or set ZARVO_BUILD_DIR)" >&2
  exit 2
fi

# The load runs until this script ends, however it ends: the trap stops it
# on an ordinary exit, and the parent-death signal when the script is killed.
setpriv --pdeathsig TERM stress-ng --cpu "$workers" --quiet &
stress_pid=$!
stop_load() {
  kill -TERM "$stress_pid" 2>/dev/null || true
  wait "$stress_pid" 2>/dev/null || true
}
trap stop_load EXIT
trap 'exit 130' INT TERM
sleep 2
if ! kill -0 "$stress_pid" 2>/dev/null; then
  echo "load_test.sh: stress-ng did not start" >&2
  exit 2
fi

echo "load_test.sh: ctest -j $jobs beside stress-ng --cpu $workers on $cores cores"
start="$(date +%s)"
cd "$build"
set +e
ctest --output-on-failure -j "$jobs" "$@"
status=$?
set -e
echo "load_test.sh: ctest exited $status after $(($(date +%s) - start)) s; load average $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
