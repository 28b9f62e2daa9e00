#!/usr/bin/env bash
# Builds the programs and runs ostrevane on a short generated sample video.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZARVO_BUILD_DIR:-$root/build}"
jobs="$(nproc 2>/dev/null || echo 4)"

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target ostrevane zarvo_bundle

demo="$build/demo"
mkdir -p "$demo"
video="$demo/sample.mp4"
if [[ ! -f "$video" ]]; then
  echo "[demo] generating a 6 s sample video with a test pattern and a tone"
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i testsrc=duration=6:size=640x360:rate=25 \
    -f lavfi -i sine=frequency=440:duration=6 \
    -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$video"
fi

echo "[demo] running ostrevane"
set +e
"$build/bundle/Contents/MacOS/ostrevane" --video-path "$video" --app-data-dir "$demo/app-data" \
  --output-json "$demo/report.json" --mode cold
status=$?
set -e
if [[ -f "$demo/report.json" ]]; then
  echo "[demo] report: $demo/report.json"
else
  echo "[demo] ostrevane exited with status $status and wrote no report (see its message above)"
fi
