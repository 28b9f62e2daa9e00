#!/usr/bin/env bash
# Lays out what a demo run of ostrevane needs in one folder: a models folder
# (real files where given, generated stand-ins otherwise), the digest
# override file for the stand-ins, the list of models used, and a 5-minute
# 640x360 sample clip (distinct picture from 270 s to 285 s).
#
#   scripts/demo_layout.sh <folder>
#
# writes <folder>/models/, <folder>/digest-overrides.json (the stand-ins'
# digests; entries added there by hand stay, as scripts/demo_digests.py
# says), <folder>/models-used.txt (one line per model file: "real <file>" or
# "stand-in <file>") and <folder>/sample-5min.mp4 (kept when present).
# scripts/demo.sh and the end-to-end test both use it, so the stand-ins have
# one writer.
#
# What the stand-ins compute (none of it is learned, so their scores and
# ranks mean nothing): the image-text vision graph gives a frame's mean red,
# green and blue and the mean of the three; the image-text text graph sums a
# fixed seeded random row per token, so different words give different
# vectors and different result lists; the sentence model is a MiniLM-shaped
# BERT with seeded random weights (tests/ai/make_bert_fixture.py,
# tests/ai/make_siglip_fixture.py).
#
# Real models: put the catalog's files under $ZARVO_DEMO_REAL_MODELS with the
# catalog's relative paths (for example
# siglip2-base-patch16-256/vision_model.onnx); they are linked as they are and
# verified against the catalog's digests. Every file missing there is
# generated as a stand-in and its digest goes into the override file.
set -euo pipefail
usage() {
  cat <<'EOF_USAGE'
Usage: scripts/demo_layout.sh <folder>

Writes <folder>/models/ (real files from ZARVO_DEMO_REAL_MODELS where given,
generated stand-ins otherwise), <folder>/digest-overrides.json (the
stand-ins' digests; entries you added there stay), <folder>/models-used.txt
and <folder>/sample-5min.mp4 (kept when present). The folder is made when
missing.
EOF_USAGE
}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=folder_argument.sh
source "$root/scripts/folder_argument.sh"
folder_argument demo_layout.sh "$@"
if [[ -e "$1" && ! -d "$1" ]]; then
  echo "demo_layout.sh: $1 is not a folder" >&2
  exit 2
fi
python="${ZARVO_FIXTURE_PYTHON:-/usr/bin/python3}"
real_models="${ZARVO_DEMO_REAL_MODELS:-}"
mkdir -p -- "$1"
# From here on every path is under the folder's absolute, resolved name.
demo="$(cd -- "$1" && pwd -P)"
models="$demo/models"
mkdir -p -- "$models"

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
    */text_model_fp16.onnx) "$python" "$root/tests/ai/make_siglip_fixture.py" text "$out" --outputs text_embeds --words ;;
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

stand_ins=()
used=()
rm -rf -- "$minilm_stand_in"
for rel in "${model_files[@]}"; do
  if [[ -n "$real_models" && -f "$real_models/$rel" ]]; then
    mkdir -p "$(dirname "$models/$rel")"
    ln -sf "$real_models/$rel" "$models/$rel"
    used+=("real $rel")
  else
    rm -f -- "$models/$rel"
    make_stand_in "$rel"
    stand_ins+=("$rel")
    used+=("stand-in $rel")
  fi
done
rm -rf -- "$minilm_stand_in"
# The stand-ins' digests join the override file; entries of the user's own
# stay (a real file of another revision, added as a refused run advises).
"$python" "$root/scripts/demo_digests.py" "$demo/digest-overrides.json" "$models" ${stand_ins[@]+"${stand_ins[@]}"}
printf '%s\n' "${used[@]}" >"$demo/models-used.txt"

video="$demo/sample-5min.mp4"
if [[ ! -f "$video" ]]; then
  echo "[demo] generating a 5-minute 640x360 clip (distinct picture from 270 s to 285 s)"
  # Written beside the final name and renamed, so an interrupted run never
  # leaves a short clip that a later run would take as done.
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i testsrc=duration=270:size=640x360:rate=25 \
    -f lavfi -i smptebars=duration=15:size=640x360:rate=25 \
    -f lavfi -i testsrc2=duration=15:size=640x360:rate=25 \
    -f lavfi -i sine=frequency=440:duration=300 \
    -filter_complex "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]" -map "[v]" -map 3:a \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest -f mp4 "$video.partial"
  mv "$video.partial" "$video"
fi
