#!/bin/sh
# Runs every engine's paired benchmark against ONNX Runtime on one thread and
# on all cores (the tensor layer and ONNX Runtime take the same count, from
# OPENBLAS_NUM_THREADS or the cores), each with ONNX Runtime's default
# spinning and with its spinning stopped after its runs. The machine's load
# is printed before every program.
#
# With --before OTHER_BUILD_DIR, each program of that build (an older
# version, say) runs just before the same program of BUILD_DIR, so a change
# is measured before and after in one run, under the same load.
# Usage: benchmarks/ai/run_paired.sh [--before OTHER_BUILD_DIR] BUILD_DIR [extra Google Benchmark flags]
set -eu
before=
if [ "${1:-}" = --before ]; then
  before=${2:?usage: run_paired.sh [--before OTHER_BUILD_DIR] BUILD_DIR [benchmark flags]}
  shift 2
fi
build=${1:?usage: run_paired.sh [--before OTHER_BUILD_DIR] BUILD_DIR [benchmark flags]}
shift
for threads in 1 all; do
  for bench in ai_tensor_bench ai_siglip_bench perception_bench perception_scene_bench clap_bench; do
    for dir in $before $build; do
      echo "== $bench, threads: $threads, build: $dir"
      echo "load: $(uptime)"
      if [ "$threads" = 1 ]; then
        OPENBLAS_NUM_THREADS=1 "$dir/benchmarks/$bench" --benchmark_filter=Paired "$@"
      else
        "$dir/benchmarks/$bench" --benchmark_filter=Paired "$@"
      fi
    done
  done
done
