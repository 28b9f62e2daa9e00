#!/bin/sh
# Builds the request-reader fuzz target with clang's libFuzzer and
# AddressSanitizer and runs it. Not part of the normal build.
#   tests/fuzz/run_quorrel_fuzz.sh [seconds] [build dir]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-180}
out=${2:-/tmp/quorrel-fuzz}
mkdir -p "$out/corpus"
cp "$here"/corpus_seed/* "$out/corpus/"

# compat/ stands in for <expected>, which clang 14 cannot compile from
# libstdc++ 12.
clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$here/compat" -I"$root/src" \
  "$here/quorrel_request_fuzz.cc" \
  "$root/src/media/worker_protocol.cc" \
  "$root/src/base/debug_text.cc" \
  "$root/src/base/unicode.cc" \
  "$root/src/base/json/dump.cc" \
  "$root/src/base/json/float_format.cc" \
  "$root/src/base/json/read_error.cc" \
  "$root/src/base/json/reader.cc" \
  "$root/src/base/json/scanner.cc" \
  "$root/src/base/json/value_reader.cc" \
  $(pkg-config --libs icu-uc icu-i18n) -lfmt \
  -o "$out/quorrel_request_fuzz"

"$out/quorrel_request_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -print_final_stats=1 "$out/corpus"
