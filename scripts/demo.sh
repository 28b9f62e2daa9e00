#!/usr/bin/env bash
# The demo: installs the dependencies, builds the programs, lays out a models
# folder (real files where given, generated stand-ins otherwise) and a
# 5-minute sample clip with scripts/demo_layout.sh, the other programs'
# example inputs with scripts/demo_examples.sh, runs ostrevane on the clip
# cold, and prints a summary of what the run stored (build/programs/demo_summary).
#
# Each step prints one progress line (the build also its count of steps done,
# every half minute); the steps' own output (the setup, the build, the
# layout, the examples and ostrevane's full log) goes to log files in the
# demo folder, named on the progress lines. Every step runs with its home, configuration, cache,
# state and runtime folders inside the demo folder (HOME, XDG_*_HOME,
# XDG_RUNTIME_DIR), and ostrevane with the shell's data folders (XDG_DATA_HOME
# and XDG_CACHE_HOME, where the program keeps proxies, thumbnails and caches)
# and TMPDIR there too, so nothing of the run is left in the home folder; the
# demo checks that from before its first step and says so.
#
# Real models: put the catalog's files under $ZARVO_DEMO_REAL_MODELS with the
# catalog's relative paths (for example
# siglip2-base-patch16-256/vision_model.onnx); they are used as they are and
# verified against the catalog's digests. Every file missing there is
# generated as a stand-in (scripts/demo_layout.sh says what each computes) and
# its digest goes into the override file named by ZARVO_MODEL_DIGEST_OVERRIDES.
set -euo pipefail

usage() {
  cat <<'EOF_USAGE'
Usage: scripts/demo.sh [-h|--help]

Installs the dependencies (scripts/setup.sh), builds the programs, lays out
a models folder and a 5-minute sample clip, runs ostrevane on the clip cold
and prints a summary of what it stored. Everything goes under build/demo
(ZARVO_BUILD_DIR moves build/); nothing is written to the home folder.

Variables:
  ZARVO_BUILD_DIR         the build folder (default: build/ in the checkout)
  ZARVO_BUILD_JOBS        the build's parallel jobs (default: every core)
  ZARVO_DEMO_REAL_MODELS  a folder of real model files, with the catalog's
                          relative paths; every file missing there is a
                          generated stand-in
EOF_USAGE
}
if (($# > 0)); then
  case "$1" in
    -h | --help)
      usage
      exit 0
      ;;
    *)
      echo "demo.sh: unknown argument '$1' (it takes none)" >&2
      usage >&2
      exit 2
      ;;
  esac
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZARVO_BUILD_DIR:-$root/build}"
# The build's (and the tests') parallel jobs: every core unless ZARVO_BUILD_JOBS says.
jobs="${ZARVO_BUILD_JOBS:-$(nproc 2>/dev/null || echo 4)}"
# Checked before anything runs: cmake would answer a bad count with its
# whole usage, the cause buried in it.
if [[ ! "$jobs" =~ ^[0-9]+$ ]] || ((10#$jobs < 1)); then
  echo "demo.sh: ZARVO_BUILD_JOBS must be a whole number of 1 or more (the build's parallel jobs), not '$jobs'" >&2
  exit 2
fi
demo="$build/demo"
run="$demo/run"
mkdir -p "$demo"

# What the run could leave in the home folder: new entries in it and in the
# per-user folders, and anything newer than the run in the shell's own
# folders there (com.trevanok.zarvo is the bundle identifier they are named
# after). Taken before the first step, so that every step is covered.
user_home="$HOME"
home_dirs=("$user_home/.local/share" "$user_home/.cache" "$user_home/.config" "$user_home/.local/state")
shell_home_dirs=("$user_home/.local/share/com.trevanok.zarvo" "$user_home/.cache/com.trevanok.zarvo")
home_listing() {
  { find "$user_home" -mindepth 1 -maxdepth 1 2>/dev/null
    find "${home_dirs[@]}" -mindepth 1 -maxdepth 2 2>/dev/null; } | sort -u || true
}
home_before="$(home_listing)"
touch "$demo/started"

# The tools' own home and runtime folders: espeak-ng's sound library, for one,
# makes ~/.config/pulse/<machine-id>-runtime when there is no runtime folder.
# The user's npm settings and an existing compiler cache stay in use, so the
# setup reaches the same registry and the build its cached objects.
tool_home="$demo/home"
mkdir -p "$tool_home/.config" "$tool_home/.cache" "$tool_home/.local/share" "$tool_home/.local/state" "$demo/runtime"
chmod 700 "$demo/runtime"
if [[ -z "${NPM_CONFIG_USERCONFIG:-}" && -f "$user_home/.npmrc" ]]; then
  export NPM_CONFIG_USERCONFIG="$user_home/.npmrc"
fi
if [[ -z "${CCACHE_DIR:-}" ]] && command -v ccache >/dev/null 2>&1; then
  cache_dir="$(ccache --get-config cache_dir 2>/dev/null || true)"
  if [[ -n "$cache_dir" && -d "$cache_dir" ]]; then export CCACHE_DIR="$cache_dir"; fi
fi
export HOME="$tool_home" XDG_CONFIG_HOME="$tool_home/.config" XDG_CACHE_HOME="$tool_home/.cache" \
  XDG_DATA_HOME="$tool_home/.local/share" XDG_STATE_HOME="$tool_home/.local/state" XDG_RUNTIME_DIR="$demo/runtime"

step_start=0
step_title=""
begin() {
  step_title="$1"
  printf '[demo] %s ... ' "$1"
  step_start="$(date +%s%N)"
}
took() { printf '%.1f s' "$(( ($(date +%s%N) - step_start) / 1000000 ))e-3"; }
done_step() { echo "done in $(took)${1:+ $1}"; }
# A failed step: its progress line ends in "failed", and the report (the
# step, `what` and the last lines of its log) goes to standard error.
report_failure() {
  local what="$1" log="$2"
  echo "failed"
  {
    echo "[demo] $step_title: failed $what; the last lines of $log:"
    tail -n 20 "$log" | sed 's/^/  /'
  } >&2
}
# Runs a step's command with its output in a log file; on failure shows the
# log's last lines and stops.
logged() {
  local log="$1"
  shift
  if ! "$@" >"$log" 2>&1; then
    report_failure "after $(took)" "$log"
    exit 1
  fi
}

begin "1/6 dependencies (scripts/setup.sh; log: $demo/setup.log)"
logged "$demo/setup.log" bash "$root/scripts/setup.sh"
done_step

begin "2/6 build: the five programs and demo_summary (log: $demo/build.log; minutes the first time)"
build_programs() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build "$build" -j "$jobs" --target ostrevane kalimbor tessavik rumbelow quorrel demo_summary zarvo_bundle
}
# The build's progress from ninja's "[done/total] ..." lines: the first one
# at once, then one every $progress_every seconds, so that a first build's
# minutes are not silent; the full lines go to the log. A build with
# nothing to do prints none. Lines with no step done yet, and ninja's own
# check of the build files (its glob check and a CMake re-run, a total of
# their own before the build's is known), are no progress of the build.
progress_every=30
build_progress() {
  local line shown=0 last=-1 done_steps total
  while IFS= read -r line; do
    [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\]\ (.*)$ ]] || continue
    done_steps="${BASH_REMATCH[1]}"
    total="${BASH_REMATCH[2]}"
    case "${BASH_REMATCH[3]}" in
      "Re-checking globbed directories"* | "Re-running CMake"*) continue ;;
    esac
    ((done_steps > 0)) || continue
    if ((last < 0 || SECONDS - last >= progress_every)); then
      ((shown == 0)) && echo
      printf '  build: %s of %s steps (%s%%) after %s\n' "$done_steps" "$total" "$((done_steps * 100 / total))" "$(took)"
      shown=1
      last=$SECONDS
    fi
  done
  # The step's "done in" then ends an indented line of its own.
  if ((shown)); then printf '  '; fi
}
# As logged, with the progress shown as it goes.
logged_with_progress() {
  local log="$1" status
  shift
  set +e
  "$@" 2>&1 | tee "$log" | build_progress
  status="${PIPESTATUS[0]}"
  set -e
  if ((status != 0)); then
    report_failure "after $(took)" "$log"
    exit 1
  fi
}
logged_with_progress "$demo/build.log" build_programs
done_step

begin "3/6 models and the 5-minute sample clip (scripts/demo_layout.sh; log: $demo/layout.log)"
logged "$demo/layout.log" bash "$root/scripts/demo_layout.sh" "$demo"
done_step "($(grep -c '^stand-in ' "$demo/models-used.txt" || true) of $(wc -l <"$demo/models-used.txt") model files are generated stand-ins)"

begin "4/6 inputs of the README's kalimbor, tessavik and rumbelow examples (scripts/demo_examples.sh; log: $demo/examples.log)"
logged "$demo/examples.log" bash "$root/scripts/demo_examples.sh" "$demo"
done_step

# Everything the run writes stays under $run; an earlier run's folder goes.
rm -rf "$run"
mkdir -p "$run/tmp"

begin "5/6 ostrevane ingests the clip, cold (its full log: $run/ostrevane.log)"
set +e
XDG_DATA_HOME="$run/shell-data" XDG_CACHE_HOME="$run/shell-cache" TMPDIR="$run/tmp" \
ZARVO_EXTERNAL_INGESTION_WORKER="" ZARVO_WORKER_MODEL_CACHE="$demo/models" \
ZARVO_MODEL_DIGEST_OVERRIDES="$demo/digest-overrides.json" \
  "$build/bundle/Contents/MacOS/ostrevane" --video-path "$demo/sample-5min.mp4" --app-data-dir "$run/app-data" \
  --output-json "$run/report.json" --mode cold >"$run/ostrevane.log" 2>&1
status=$?
set -e
if [[ $status -ne 0 || ! -f "$run/report.json" ]]; then
  report_failure "after $(took) (exit status $status)" "$run/ostrevane.log"
  exit "$(( status == 0 ? 1 : status ))"
fi
done_step
rmdir "$run/tmp" 2>/dev/null || true

echo "[demo] 6/6 summary (build/programs/demo_summary --report $run/report.json)"
"$build/programs/demo_summary" --report "$run/report.json" --models-used "$demo/models-used.txt" \
  --log "$run/ostrevane.log" --shell-data "$run/shell-data"

new_in_home="$({ comm -13 <(printf '%s\n' "$home_before") <(home_listing)
  find "${shell_home_dirs[@]}" -newer "$demo/started" 2>/dev/null || true; } | sed '/^$/d' | sort -u)"
if [[ -z "$new_in_home" ]]; then
  echo "[demo] nothing new in your home folder (~, ~/.local/share, ~/.cache, ~/.config, ~/.local/state) since the first step:"
  echo "  the steps kept their home, data and runtime folders in $demo"
else
  echo "[demo] new in your home folder since the first step (written by this run or by another program):"
  printf '%s\n' "$new_in_home" | sed 's/^/  /'
fi
echo "[demo] the README's \"Programs\" section runs kalimbor, tessavik, rumbelow and quorrel on the files in $demo/examples"
echo "[demo] to remove what the demo made: rm -rf $build (the build, about 3 GB, with $demo in it);" \
  "the dependencies setup.sh installed stay in ${ZARVO_DEPS_PREFIX:-/opt/zarvo-deps} and Debian's packages"
