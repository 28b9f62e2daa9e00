#!/bin/sh
# Builds the vector-store filter fuzz target (parse, translate, run against
# SQLite) with clang's libFuzzer and AddressSanitizer and runs it. Not part
# of the normal build.
#   tests/fuzz/run_filter_fuzz.sh [seconds] [build dir]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-180}
out=${2:-/tmp/filter-fuzz}
mkdir -p "$out/corpus"
cp "$here"/filter_corpus_seed/* "$out/corpus/"

# compat/ stands in for <expected>, which clang 14 cannot compile from
# libstdc++ 12.
clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$here/compat" -I"$root/src" \
  "$here/filter_fuzz.cc" \
  "$root/src/vector/store/filter.cc" \
  "$root/src/vector/store/schema.cc" \
  "$root/src/db/sqlite/value.cc" \
  "$root/src/db/sqlite/errors.cc" \
  -lsqlite3 -lfmt \
  -o "$out/filter_fuzz"

"$out/filter_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -dict="$here/filter.dict" -print_final_stats=1 "$out/corpus"
