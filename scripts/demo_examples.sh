#!/usr/bin/env bash
# Lays out the inputs of the README's examples for kalimbor, tessavik,
# rumbelow and quorrel in a folder that scripts/demo_layout.sh has laid out
# (it needs that folder's models/ and sample-5min.mp4):
#
#   scripts/demo_examples.sh <folder>
#
# writes
#   <folder>/models/whisper-tiny/         Whisper: the files under
#                                         $ZARVO_DEMO_REAL_MODELS/whisper-tiny,
#                                         or a generated stand-in (random
#                                         weights: its transcripts are noise)
#                                         whose digests are added to
#                                         <folder>/digest-overrides.json
#   <folder>/examples/kalimbor-manifest.json
#   <folder>/examples/speech/set.json     tessavik's clip set, with
#   <folder>/examples/speech/*.wav        clips spoken by espeak-ng (tones made
#                                         by ffmpeg where espeak-ng is missing)
#   <folder>/examples/retrieval-set.json  rumbelow's retrieval set
# The reports the README's examples wrote into <folder>/examples stay; the
# inputs above are written afresh.
set -euo pipefail
usage() {
  cat <<'EOF_USAGE'
Usage: scripts/demo_examples.sh <folder>

Writes the inputs of the README's kalimbor, tessavik and rumbelow examples
into <folder>/examples (manifests, a retrieval set, two spoken clips) and
the Whisper model they use into <folder>/models/whisper-tiny (real files
from ZARVO_DEMO_REAL_MODELS where given, a generated stand-in otherwise).
The folder must have been laid out by scripts/demo_layout.sh <folder>.
Reports the examples wrote there stay.
EOF_USAGE
}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=folder_argument.sh
source "$root/scripts/folder_argument.sh"
folder_argument demo_examples.sh "$@"
python="${ZARVO_FIXTURE_PYTHON:-/usr/bin/python3}"
demo="$1"
examples="$demo/examples"
[[ -f "$demo/sample-5min.mp4" && -d "$demo/models" ]] || {
  echo "[demo] $demo is not laid out yet: run scripts/demo_layout.sh $demo first" >&2
  exit 1
}
mkdir -p "$examples/speech"

# Whisper under the catalog id's folder: the real files when
# $ZARVO_DEMO_REAL_MODELS has them, a generated stand-in otherwise. The
# fixture writes the model, tokenizer and config; the three other companions
# the catalog lists only need to exist for tessavik and kalimbor.
whisper="$demo/models/whisper-tiny"
real_whisper="${ZARVO_DEMO_REAL_MODELS:-}/whisper-tiny"
rm -rf "$whisper"
mkdir -p "$whisper"
whisper_stand_ins=()
if [[ -n "${ZARVO_DEMO_REAL_MODELS:-}" && -f "$real_whisper/model.safetensors" ]]; then
  for f in "$real_whisper"/*; do ln -sf "$f" "$whisper/"; done
else
  "$python" "$root/tests/perception/make_whisper_fixture.py" model "$whisper" --no-refs >/dev/null
  for f in vocab.json tokenizer_config.json preprocessor_config.json; do
    [[ -f "$whisper/$f" ]] || printf '{}' >"$whisper/$f"
  done
  whisper_stand_ins=(whisper-tiny/model.safetensors whisper-tiny/tokenizer.json whisper-tiny/config.json
    whisper-tiny/vocab.json whisper-tiny/tokenizer_config.json whisper-tiny/preprocessor_config.json)
fi
# The stand-in's digests join the override file scripts/demo_layout.sh
# wrote, so that tessavik, rumbelow and kalimbor --verify-sha check these
# files as ostrevane checks the others; with real files, the entries of an
# earlier stand-in go, and those the user added stay.
"$python" "$root/scripts/demo_digests.py" "$demo/digest-overrides.json" "$demo/models" \
  ${whisper_stand_ins[@]+"${whisper_stand_ins[@]}"}

cat >"$examples/kalimbor-manifest.json" <<'JSON'
{"schemaVersion": 1, "defaultWarmIterations": 2, "probes": [
  {"id": "sentence", "modelId": "minilm-l6-v2", "runtime": "embedding", "expectedDim": 384},
  {"id": "image-text", "modelId": "siglip2-base-256", "runtime": "siglip"},
  {"id": "speech", "modelId": "whisper-tiny", "runtime": "whisper", "audioSeconds": 2}
]}
JSON

# Speech clips: espeak-ng writes 16-bit PCM WAVs, a form tessavik reads.
speak() {
  local out="$1" voice="$2" text="$3"
  if command -v espeak-ng >/dev/null 2>&1; then
    espeak-ng -v "$voice" -w "$out" "$text"
  else
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=330:duration=2 \
      -ac 1 -ar 16000 -c:a pcm_s16le "$out"
  fi
}
if ! command -v espeak-ng >/dev/null 2>&1; then
  echo "[demo] espeak-ng is not installed: the speech clips are plain tones" >&2
fi
speak "$examples/speech/hello-en.wav" en "hello world"
speak "$examples/speech/bonjour-fr.wav" fr "bonjour tout le monde"
cat >"$examples/speech/set.json" <<'JSON'
{"schemaVersion": 1, "description": "two short spoken clips", "qualityGates": {"maxCer": 0.5},
 "clips": [
  {"id": "en-hello", "path": "hello-en.wav", "language": "en", "expectedText": "hello world"},
  {"id": "fr-bonjour", "path": "bonjour-fr.wav", "language": "fr", "expectedText": "bonjour tout le monde"}
]}
JSON

cat >"$examples/retrieval-set.json" <<'JSON'
{"schemaVersion": 2, "topK": 3,
 "documents": [
  {"id": "kitchen", "text": "a man chops onions in a small kitchen"},
  {"id": "beach", "text": "children build a sand castle on the beach"},
  {"id": "concert", "text": "a crowd sings along at an evening concert"},
  {"id": "garage", "text": "a mechanic changes the tyre of a red car"}
 ],
 "queries": [
  {"id": "cooking", "text": "someone cooking dinner", "relevantDocumentIds": ["kitchen"]},
  {"id": "seaside", "text": "kids playing by the sea", "relevantDocumentIds": ["beach"]},
  {"id": "music", "text": "live music at night", "relevantDocumentIds": ["concert"]}
 ]}
JSON

