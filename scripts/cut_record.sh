#!/bin/sh
# Whether two commits' picture judges find the same cuts, to the bit: builds
# the cut record (benchmarks/media/cut_record.cc) at each commit in a copy
# of that commit's tree, runs both on the same generated clips, and compares
# the two records line by line. Exits 0 when they are identical, 1 with the
# differences when not.
#
# Usage: scripts/cut_record.sh <commit-a> <commit-b> [<name filter>]
#
# Both commits must hold the record program. The trees, their builds,
# the clips (made once, then reused by every run) and the records live
# under $CUT_RECORD_DIR (build/cut-record in this checkout unless set);
# the builds use ccache where the environment sets it up (CCACHE_DIR,
# CCACHE_BASEDIR), and $JOBS compile jobs (8). A tree and its build (some
# 3 GB) are removed once its record is made, unless CUT_RECORD_KEEP=1: a
# commit's record is made again from ccache in a minute or so.
set -eu
a=${1:?usage: cut_record.sh <commit-a> <commit-b> [<name filter>]}
b=${2:?usage: cut_record.sh <commit-a> <commit-b> [<name filter>]}
filter=${3:-}
repo=$(git rev-parse --show-toplevel)
work=${CUT_RECORD_DIR:-$repo/build/cut-record}
jobs=${JOBS:-8}
mkdir -p "$work/clips"

launcher=
if command -v ccache >/dev/null 2>&1; then
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi

# The record of commit $1 into $work/record-<sha>.txt; prints that path.
record_of() {
  sha=$(git -C "$repo" rev-parse --verify "$1^{commit}")
  tree="$work/tree-$sha"
  if [ ! -d "$tree" ]; then
    mkdir -p "$tree.partial"
    git -C "$repo" archive "$sha" | tar -x -C "$tree.partial"
    mv "$tree.partial" "$tree"
  fi
  # shellcheck disable=SC2086
  cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $launcher >&2
  cmake --build "$tree/build" -j "$jobs" --target media_cut_record >&2
  "$tree/build/benchmarks/media_cut_record" "$work/clips" $filter >"$work/record-$sha.txt"
  if [ "${CUT_RECORD_KEEP:-0}" != 1 ]; then rm -rf "$tree"; fi
  echo "$work/record-$sha.txt"
}

record_a=$(record_of "$a")
record_b=$(record_of "$b")
if diff -u "$record_a" "$record_b"; then
  echo "identical: $(grep -c '^  cut' "$record_a") cuts on $(grep -c '^clip' "$record_a") clips," \
       "$(grep -c '^grid' "$record_a") grid pass planes ($record_a, $record_b)"
else
  echo "the records differ ($record_a, $record_b)"
  exit 1
fi
