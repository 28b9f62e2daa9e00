#!/usr/bin/env bash
# Builds the programs, lays out a models folder (real files where given,
# generated stand-ins otherwise) and a 5-minute sample clip with
# scripts/demo_layout.sh, and runs ostrevane on it cold.
#
# Real models: put the catalog's files under $ZARVO_DEMO_REAL_MODELS with the
# catalog's relative paths (for example
# siglip2-base-patch16-256/vision_model.onnx); they are used as they are and
# verified against the catalog's digests. Every file missing there is
# generated with random weights and its digest goes into the override file
# named by ZARVO_MODEL_DIGEST_OVERRIDES.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZARVO_BUILD_DIR:-$root/build}"
jobs="$(nproc 2>/dev/null || echo 4)"
python="${ZARVO_FIXTURE_PYTHON:-/usr/bin/python3}"

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target ostrevane zarvo_bundle

demo="$build/demo"
bash "$root/scripts/demo_layout.sh" "$demo"
models="$demo/models"
overrides="$demo/digest-overrides.json"
video="$demo/sample-5min.mp4"
mapfile -t used <"$demo/models-used.txt"

echo "[demo] running ostrevane (cold)"
rm -rf "$demo/app-data"
start="$(date +%s%N)"
set +e
ZARVO_EXTERNAL_INGESTION_WORKER="" ZARVO_WORKER_MODEL_CACHE="$models" ZARVO_MODEL_DIGEST_OVERRIDES="$overrides" \
  "$build/bundle/Contents/MacOS/ostrevane" --video-path "$video" --app-data-dir "$demo/app-data" \
  --output-json "$demo/report.json" --mode cold
status=$?
set -e
wall_ms=$(( ($(date +%s%N) - start) / 1000000 ))

echo "[demo] models used:"
for line in "${used[@]}"; do echo "  $line"; done
echo "[demo] summary: exit status $status, wall time ${wall_ms} ms"
if [[ $status -eq 0 && -f "$demo/report.json" ]]; then
  echo "[demo] report: $demo/report.json"
  "$python" - "$demo/report.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print(f"  ingestion elapsedMs={r['elapsedMs']} denseRefinementRan={r['denseRefinementRan']}")
for p in r["phaseTimings"]:
    print(f"  phase {p['id']}: {p['durationMs']} ms")
for c in r["siglipRowCounts"]:
    print(f"  rows {c['variant']}: total={c['totalRows']} canonical={c['canonicalRows']} dense={c['denseRows']}")
for q in r["queryReports"]:
    for v in q["variants"]:
        print(f"  query {q['query']!r} {v['variant']}: tables={v['tableCount']} "
              f"firstInWindowRank={v['firstInWindowRank']} inWindowHits={v['inWindowHitCount']}")
PY
else
  echo "[demo] ostrevane wrote no report (its message is above)"
fi
exit "$status"
