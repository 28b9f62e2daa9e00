#!/bin/sh
# Runs every engine's paired benchmark against ONNX Runtime on one thread and
# on all cores (the tensor layer and ONNX Runtime take the same count, from
# OPENBLAS_NUM_THREADS or the cores), each with ONNX Runtime's default
# spinning and with its spinning stopped after its runs.
# Usage: benchmarks/ai/run_paired.sh BUILD_DIR [extra Google Benchmark flags]
set -eu
build=${1:?usage: run_paired.sh BUILD_DIR [benchmark flags]}
shift
for threads in 1 all; do
  for bench in ai_tensor_bench ai_siglip_bench perception_bench perception_scene_bench clap_bench; do
    echo "== $bench, threads: $threads"
    if [ "$threads" = 1 ]; then
      OPENBLAS_NUM_THREADS=1 "$build/benchmarks/$bench" --benchmark_filter=Paired "$@"
    else
      "$build/benchmarks/$bench" --benchmark_filter=Paired "$@"
    fi
  done
done
