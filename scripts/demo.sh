#!/usr/bin/env bash
# Builds the programs, lays out a models folder (real files where given,
# generated stand-ins otherwise), generates a 5-minute sample clip and runs
# ostrevane on it cold.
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
real_models="${ZARVO_DEMO_REAL_MODELS:-}"

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target ostrevane zarvo_bundle

demo="$build/demo"
models="$demo/models"
mkdir -p "$demo" "$models"

# The models a searchable run needs: the image-text model and the sentence
# model, with the files the catalog names for them.
model_files=(
  siglip2-base-patch16-256/vision_model.onnx
  siglip2-base-patch16-256/text_model_fp16.onnx
  siglip2-base-patch16-256/tokenizer.json
  siglip2-base-patch16-256/tokenizer_config.json
  siglip2-base-patch16-256/preprocessor_config.json
  minilm-l6-v2/model.safetensors
  minilm-l6-v2/tokenizer.json
  minilm-l6-v2/config.json
)
minilm_stand_in="$demo/minilm-stand-in"

make_stand_in() {
  local rel="$1" out="$models/$1"
  mkdir -p "$(dirname "$out")"
  case "$rel" in
    */vision_model.onnx) "$python" "$root/tests/ai/make_siglip_fixture.py" vision "$out" --layout nd4 ;;
    */text_model_fp16.onnx) "$python" "$root/tests/ai/make_siglip_fixture.py" text "$out" --outputs text_embeds ;;
    */tokenizer.json) cp "$root/tests/ai/tokenizer/fixtures/gemma.json" "$out" ;;
    */tokenizer_config.json) printf '{}' >"$out" ;;
    */preprocessor_config.json) printf '{"size": {"height": 16, "width": 16}}' >"$out" ;;
    minilm-l6-v2/*)
      # One MiniLM-shaped random BERT in the published layout serves all three files.
      if [[ ! -f "$minilm_stand_in/model.safetensors" ]]; then
        "$python" "$root/tests/ai/make_bert_fixture.py" "$minilm_stand_in" --shape minilm >/dev/null
      fi
      cp "$minilm_stand_in/$(basename "$rel")" "$out" ;;
    *) echo "[demo] no stand-in generator for $rel" >&2; return 1 ;;
  esac
}

overrides="$demo/digest-overrides.json"
entries=()
used=()
rm -rf "$minilm_stand_in"
for rel in "${model_files[@]}"; do
  if [[ -n "$real_models" && -f "$real_models/$rel" ]]; then
    mkdir -p "$(dirname "$models/$rel")"
    ln -sf "$real_models/$rel" "$models/$rel"
    used+=("real: $rel")
  else
    rm -f "$models/$rel"
    make_stand_in "$rel"
    digest="$(sha256sum "$models/$rel" | cut -d' ' -f1)"
    entries+=("\"$rel\": \"$digest\"")
    used+=("stand-in: generated, random weights; its scores mean nothing ($rel)")
  fi
done
{
  printf '{'
  sep=""
  for e in "${entries[@]}"; do printf '%s\n  %s' "$sep" "$e"; sep=","; done
  printf '\n}\n'
} >"$overrides"

video="$demo/sample-5min.mp4"
if [[ ! -f "$video" ]]; then
  echo "[demo] generating a 5-minute 640x360 clip (distinct picture from 270 s to 285 s)"
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i testsrc=duration=270:size=640x360:rate=25 \
    -f lavfi -i smptebars=duration=15:size=640x360:rate=25 \
    -f lavfi -i testsrc2=duration=15:size=640x360:rate=25 \
    -f lavfi -i sine=frequency=440:duration=300 \
    -filter_complex "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]" -map "[v]" -map 3:a \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$video"
fi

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
