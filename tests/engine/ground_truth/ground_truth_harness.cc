/*
 * Renders clips whose shot changes are known in advance, puts them through ingestion, and measures
 * what was found and stored against that truth. The same list of shots feeds both the ffmpeg
 * filter graph and the list of true cut times, so picture and truth cannot drift apart. A run goes
 * into a numbered folder of the harness, and its rows are then read back from the library database
 * and the vector store there. Reading the prescan detail comes after the run: it finds the run's
 * database again by video id and repeats the cut analysis on the proxy. The expectation helpers at
 * the end pair truth with findings and report through gtest without stopping the test.
 */
#include "engine/ground_truth/ground_truth_harness.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "db/pool.h"
#include "engine/bench_flow.h"
#include "engine/ingestion_wiring.h"
#include "ingestion/prescan/compressed_cuts.h"
#include "platform/process/command.h"
#include "platform/shell/app_paths.h"
#include "storage/scene_storage.h"
#include "support/ffmpeg_fixture.h"
#include "support/tool_time_limits.h"
#include "vector/partitioning.h"
#include "vector/search/video_embeddings.h"

namespace zarvo::engine::ground_truth {

namespace fs = std::filesystem;
using records::IngestionOptions;

namespace {

// Sets variables for its life and puts their earlier state back.
class ScopedEnvironment {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not survive the change. A variable that was not set is kept as nullopt, which is different
  // from one set to an empty text.
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::string>> values) {
    for (auto& [name, value] : values) {
      const char* before = ::getenv(name.c_str());
      saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // Walks backwards so that a name listed twice ends with its first saved value, the one from
  // before this object existed.
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  // A copy would restore the same variables a second time, at a moment of its own.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  // In the order the variables were set; nullopt means the variable did not exist and has to be
  // unset again.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The frames of a shot from `start` to `end` seconds of the clip: the frames
// up to its end less those before its start, so that each join lies on the
// frame nearest its time in the truth, however many shots come before.
// Rounding each shot's own length instead moves every later join by up to
// half a frame a shot (a 4.5-s shot at 25 fps came out 113 frames long).
long frames_between(double start, double end, int fps) {
  // Two 4.5-s shots at 25 fps give 113 - 0 = 113 and 225 - 113 = 112 frames, together the 225
  // frames that 9 seconds need.
  return std::lround(end * fps) - std::lround(start * fps);
}

// The shot's frames, counted rather than timed: not every source takes a
// duration, and a count keeps each join on a frame.
std::string lavfi_source(const Shot& shot, double start, const ClipFormat& format) {
  // A filter's first option follows its name after '=', later ones after ':'. So "testsrc2"
  // becomes "testsrc2=size=...", while "color=c=red" becomes "color=c=red:size=...".
  const char separator = shot.source.find('=') == std::string::npos ? '=' : ':';
  const long frames = frames_between(start, start + shot.seconds, format.fps);
  // end_frame names the first frame dropped, so a count of 100 keeps frames 0 to 99.
  return fmt::format("{}{}size={}x{}:rate={},trim=end_frame={},setpts=PTS-STARTPTS", shot.source, separator,
                     format.width, format.height, format.fps, frames);
}

// Returns the first match in directory order, which is unspecified, so the folder should hold one
// library. The folder itself has to exist: this iterator throws on a missing directory instead of
// giving the error below.
Result<fs::path> library_database(const fs::path& app_data_dir) {
  for (const auto& entry : fs::recursive_directory_iterator(app_data_dir)) {
    if (entry.path().filename() == "zarvo.db") return entry.path();
  }
  return make_error(fmt::format("no library database under {}", app_data_dir.string()));
}

// The strings are moved out of the loaded rows, which are local and not used again.
Result<std::vector<StoredVector>> read_vectors(const fs::path& lancedb, std::string_view base_table, db::DbPool& pool,
                                               const std::string& video_id) {
  ZARVO_ASSIGN_OR_RETURN(auto rows, vector::load_visual_embedding_rows_for_video(lancedb, base_table, pool, video_id));
  std::vector<StoredVector> out;
  for (auto& row : rows) {
    out.push_back(StoredVector{.table = std::move(row.table_name),
                               .tier = std::move(row.coverage_tier),
                               .start = row.start_time,
                               .text = std::move(row.text)});
  }
  return out;
}

// Opens a pool of its own on the finished run's database. The scene, prescan and rare-event
// summary rows are optional, and their absence leaves the matching part of the result at its
// default. A query or a column that fails ends the whole read with that error.
Result<StoredRun> read_stored_run(const fs::path& app_data_dir, const std::string& video_id) {
  ZARVO_ASSIGN_OR_RETURN(fs::path db_path, library_database(app_data_dir));
  db::sqlite::ConnectionOptions connection;
  // A wrong path has to fail here; creating a database in its place would hand back an empty one.
  connection.create_if_missing = false;
  ZARVO_ASSIGN_OR_RETURN(db::DbPool pool, db::DbPool::create(db_path, connection, db::PoolOptions{}));

  StoredRun run;
  run.video_id = video_id;
  ZARVO_ASSIGN_OR_RETURN(auto video, pool.fetch_one("SELECT duration FROM videos WHERE id = ?", video_id));
  // The column may be null, which is reported as a duration of 0.
  ZARVO_ASSIGN_OR_RETURN(auto duration, video.get<std::optional<double>>(std::size_t{0}));
  run.duration = duration.value_or(0);

  ZARVO_ASSIGN_OR_RETURN(auto scene_row,
                         pool.fetch_optional("SELECT compressed_scenes FROM video_scene_data WHERE video_id = ?",
                                             video_id));
  if (scene_row) {
    ZARVO_ASSIGN_OR_RETURN(auto blob, scene_row->get<std::optional<db::sqlite::Blob>>(std::size_t{0}));
    // A null or empty blob leaves the scene list empty, just as a missing row does.
    if (blob && !blob->empty()) {
      ZARVO_ASSIGN_OR_RETURN(auto list, storage::CompressedSceneList::decompress(*blob));
      for (auto& s : list.scenes) {
        run.scenes.push_back(StoredScene{.start = s.start_time,
                                         .end = s.end_time,
                                         .summary = std::move(s.summary),
                                         .vision_description = std::move(s.vision_description)});
      }
    }
  }
  // scene_boundaries() drops the first scene and takes the others' starts, so it depends on this
  // order. Scenes with equal starts stay in stored order.
  std::stable_sort(run.scenes.begin(), run.scenes.end(),
                   [](const StoredScene& a, const StoredScene& b) { return a.start < b.start; });

  // With several arguments SQLite's max compares values within one row and does not group rows.
  // Scores of 0.2, 0.7 and 0.5 give that candidate a confidence of 0.7.
  ZARVO_ASSIGN_OR_RETURN(auto moments, pool.fetch_all("SELECT candidate_kind, start_time, end_time, "
                                                      "max(boundary_score, keeper_score, novelty_score) FROM "
                                                      "visual_moment_candidates WHERE video_id = ? "
                                                      "ORDER BY start_time",
                                                      video_id));
  for (const auto& row : moments) {
    ZARVO_ASSIGN_OR_RETURN(auto kind, row.get<std::string>(std::size_t{0}));
    ZARVO_ASSIGN_OR_RETURN(auto start, row.get<double>(std::size_t{1}));
    ZARVO_ASSIGN_OR_RETURN(auto end, row.get<double>(std::size_t{2}));
    ZARVO_ASSIGN_OR_RETURN(auto confidence, row.get<double>(std::size_t{3}));
    run.moments.push_back(StoredMoment{.kind = std::move(kind), .start = start, .end = end, .confidence = confidence});
  }

  ZARVO_ASSIGN_OR_RETURN(auto prescan,
                         pool.fetch_optional("SELECT status, cut_count, video_mode, route_kind, route_confidence, "
                                             "cut_density FROM video_visual_moment_prescans WHERE video_id = ?",
                                             video_id));
  // Without a row run.prescan stays empty, so a test can tell a video with no prescan from one
  // whose prescan counted zero cuts.
  if (prescan) {
    StoredPrescan p;
    ZARVO_ASSIGN_OR_RETURN(p.status, prescan->get<std::string>(std::size_t{0}));
    ZARVO_ASSIGN_OR_RETURN(p.cut_count, prescan->get<std::int64_t>(std::size_t{1}));
    ZARVO_ASSIGN_OR_RETURN(p.video_mode, prescan->get<std::optional<std::string>>(std::size_t{2}));
    ZARVO_ASSIGN_OR_RETURN(p.route_kind, prescan->get<std::optional<std::string>>(std::size_t{3}));
    ZARVO_ASSIGN_OR_RETURN(p.route_confidence, prescan->get<std::optional<double>>(std::size_t{4}));
    ZARVO_ASSIGN_OR_RETURN(p.cut_density, prescan->get<std::optional<double>>(std::size_t{5}));
    run.prescan = std::move(p);
  }

  ZARVO_ASSIGN_OR_RETURN(auto summary, pool.fetch_optional("SELECT scan_mode FROM video_rare_event_summaries "
                                                           "WHERE video_id = ?",
                                                           video_id));
  // The mode is kept apart from the events, so a scan that found nothing still shows that it took
  // place.
  if (summary) {
    ZARVO_ASSIGN_OR_RETURN(auto mode, summary->get<std::string>(std::size_t{0}));
    run.rare_event_scan_mode = std::move(mode);
  }
  ZARVO_ASSIGN_OR_RETURN(auto events, pool.fetch_all("SELECT start_time, end_time, peak_time, event_kind FROM "
                                                     "video_rare_events WHERE video_id = ? ORDER BY start_time",
                                                     video_id));
  for (const auto& row : events) {
    StoredRareEvent e;
    ZARVO_ASSIGN_OR_RETURN(e.start, row.get<double>(std::size_t{0}));
    ZARVO_ASSIGN_OR_RETURN(e.end, row.get<double>(std::size_t{1}));
    ZARVO_ASSIGN_OR_RETURN(e.peak, row.get<double>(std::size_t{2}));
    ZARVO_ASSIGN_OR_RETURN(e.kind, row.get<std::string>(std::size_t{3}));
    run.rare_events.push_back(std::move(e));
  }

  // The vector store sits beside the library database.
  const fs::path lancedb = db_path.parent_path() / "lancedb";
  // Rows of both image tables end up in one list; the table field of a vector tells which of them
  // it came from.
  for (std::string_view base : {vector::kSiglipEmbeddingsBase, vector::kSiglipHfResizeEmbeddingsBase}) {
    ZARVO_ASSIGN_OR_RETURN(auto rows, read_vectors(lancedb, base, pool, video_id));
    run.image_vectors.insert(run.image_vectors.end(), rows.begin(), rows.end());
  }
  ZARVO_ASSIGN_OR_RETURN(run.text_vectors, read_vectors(lancedb, vector::kTextEmbeddingsBase, pool, video_id));
  return run;
}

}  // namespace

// Each shot is one lavfi input, and the concat filter joins them in list order: two shots give
// "[0:v][1:v]concat=n=2:v=1:a=0,setsar=1[v]". The list must not be empty. Of the format, the size,
// rate and encode arguments count here; format.finish is applied by make_camera_clip alone.
void make_shots_clip(const fs::path& out, const std::vector<Shot>& shots, const ClipFormat& format) {
  std::vector<std::string> args;
  std::string inputs;
  double start = 0;
  for (std::size_t i = 0; i < shots.size(); ++i) {
    args.insert(args.end(), {"-f", "lavfi", "-i", lavfi_source(shots[i], start, format)});
    // The running start stays in unrounded seconds; frames_between does the rounding, so errors do
    // not add up from shot to shot.
    start += shots[i].seconds;
    inputs += fmt::format("[{}:v]", i);
  }
  args.insert(args.end(), {"-filter_complex",
                           fmt::format("{}concat=n={}:v=1:a=0,setsar=1[v]", inputs, shots.size()), "-map", "[v]"});
  // ffmpeg applies output options to the next file named, so the encode arguments must come before
  // the output path.
  args.insert(args.end(), format.encode.begin(), format.encode.end());
  args.push_back(out.string());
  fs::create_directories(out.parent_path());
  testing::run_ffmpeg(args);
}

// The end of the last shot is the end of the clip and not a cut: shots of 3, 4 and 5 seconds give
// 3 and 7. Comparing i + 1 with the size also keeps an empty list from wrapping below zero.
std::vector<double> cut_times(const std::vector<Shot>& shots) {
  std::vector<double> cuts;
  double t = 0;
  for (std::size_t i = 0; i + 1 < shots.size(); ++i) {
    t += shots[i].seconds;
    cuts.push_back(t);
  }
  return cuts;
}

IngestionOptions ground_truth_options() {
  IngestionOptions o = bench_ingestion_options();
  // Set whatever the bench's options hold, so that expectations about rare events do not hang on
  // the bench's default.
  o.rare_event_mode = records::RareEventMode::kStaticExperimental;
  return o;
}

// The first scene begins with the clip, so its start is no change. Scenes starting at 0, 4 and 9
// give 4 and 9, directly comparable with cut_times(); no scene or a single one gives an empty
// list.
std::vector<double> StoredRun::scene_boundaries() const {
  std::vector<double> out;
  for (std::size_t i = 1; i < scenes.size(); ++i) out.push_back(scenes[i].start);
  return out;
}

// The kind must match exactly. The copies keep the order by start time from the query.
std::vector<StoredMoment> StoredRun::moments_of(std::string_view kind) const {
  std::vector<StoredMoment> out;
  for (const auto& m : moments) {
    if (m.kind == kind) out.push_back(m);
  }
  return out;
}

// Failures are recorded with EXPECT because gtest's ASSERT macros return from the function, which
// a constructor does not allow. The object therefore exists even after a failed layout, with the
// test already marked as failed.
PipelineHarness::PipelineHarness() {
  // The layout script also makes the demo's 5-minute clip unless a file by
  // its name is there; these runs bring their own clips.
  testing::write_file(dir_ / "sample-5min.mp4", "");
  platform::process::Command layout("bash");
  layout.args({ZARVO_DEMO_LAYOUT_SCRIPT, dir_.path().string()});
  // Keeps a setting in the caller's own environment from reaching the script.
  layout.env_remove("ZARVO_DEMO_REAL_MODELS");
  auto laid = layout.run();
  EXPECT_TRUE(laid.has_value()) << (laid ? "" : laid.error().message());
  // A value here means only that the process could be run; whether the script succeeded is in its
  // exit status, checked separately.
  if (laid) {
    EXPECT_TRUE(laid->status.success()) << laid->stderr_data;
  }
  fs::create_directories(clip_dir());
}

PipelineHarness::~PipelineHarness() = default;

// Each call takes the next number, so several clips put through one harness do not share a
// library. The "run-" prefix and the "data" folder are also what run_database searches for, so the
// names must change together. Models and digest overrides come from the harness's folder and are
// shared by its runs. The environment is that of the whole process, so two runs must not overlap
// in it.
Result<StoredRun> PipelineHarness::run(const fs::path& clip, const IngestionOptions& options) {
  const fs::path run_dir = dir_ / fmt::format("run-{}", ++runs_);
  // Created ahead of the run because TMPDIR has to name a directory that exists before temporary
  // files can be made in it.
  fs::create_directories(run_dir / "tmp");
  // The shell's own folders (proxies, thumbnails, caches) and temporary
  // files land in the run's folder, so nothing of it is left behind.
  ScopedEnvironment environment({
      {"XDG_DATA_HOME", (run_dir / "xdg-data").string()},
      {"XDG_CACHE_HOME", (run_dir / "xdg-cache").string()},
      {"TMPDIR", (run_dir / "tmp").string()},
      {"ZARVO_EXTERNAL_INGESTION_WORKER", ""},
      {"ZARVO_WORKER_MODEL_CACHE", (dir_ / "models").string()},
      {"ZARVO_MODEL_DIGEST_OVERRIDES", (dir_ / "digest-overrides.json").string()},
  });
  // The rows are what these runs judge, not how fast the tools answer: a
  // frame the product's 30 s limit gives up on beside a heavy load would
  // fail the run for the machine's sake.
  const zarvo::testing::ScopedToolTimeLimits tool_limits(zarvo::testing::kGenerousToolTimeLimits);

  BenchFlowOptions flow;
  platform::shell::SystemAppPaths::Options paths;
  paths.resource_dir_override = fs::path(ZARVO_BUNDLE_DIR) / "Contents" / "Resources";
  // The same two folders as in the XDG variables set above; changing one without the other would
  // split a run's files over two places.
  paths.base_dirs = platform::shell::XdgBaseDirs{.data_home = run_dir / "xdg-data", .cache_home = run_dir / "xdg-cache"};
  flow.app_builder.paths(std::make_shared<platform::shell::SystemAppPaths>(std::move(paths)));
  flow.make_engine_options = [](const platform::shell::AppHandle&, db::DbPool pool) -> Result<ZarvoEngineOptions> {
    return production_engine_options(std::move(pool));
  };
  // The job lifecycle itself, with this run's options instead of the bench's.
  flow.run_ingestion = [options](ZarvoEngine& engine, const std::string& video_id, const std::string& path,
                                 const IngestionOptions&,
                                 const std::optional<records::VisualSearchBenchOverrides>&) -> Status {
    // pipeline() is reached through the concrete runner, so another implementation gives null here
    // and ends the run with an error instead of a bad dereference.
    auto* runner = dynamic_cast<PipelineJobRunner*>(engine.ingestion_pipeline().get());
    if (runner == nullptr) return make_error("the engine's ingestion runner is not the job lifecycle");
    auto done = runner->pipeline()->run_local_pipeline_with_bundle_import(path, video_id, options, std::nullopt,
                                                                         /*force=*/false);
    if (!done) return std::unexpected(std::move(done.error()));
    return ok();
  };

  OstrevaneArgs args;
  args.video_path = fs::absolute(clip);
  // A fresh folder for each run, so no rows of an earlier clip can be counted with this one's.
  args.app_data_dir = run_dir / "data";
  args.mode = BenchMode::Cold;
  // A failed run returns here, before any reading. The video id in the report is the key for the
  // queries that follow.
  ZARVO_ASSIGN_OR_RETURN(OstrevaneReport report, run_ostrevane(args, std::move(flow)));
  return read_stored_run(args.app_data_dir, report.video_id);
}

// Matches greedily by distance, one to one. With truth 10.0 and 10.4, found 10.3 and a tolerance
// of 0.5, the pair 0.1 apart wins: 10.4 is matched and 10.0 is missed, for a recall of 0.5 and a
// precision of 1. A second detection of the same cut counts as spurious.
BoundaryMatch match_boundaries(const std::vector<double>& truth, const std::vector<double>& found, double tolerance) {
  // Every pair within tolerance, nearest first; each side used once.
  std::vector<std::tuple<double, std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    for (std::size_t j = 0; j < found.size(); ++j) {
      const double distance = std::fabs(truth[i] - found[j]);
      if (distance <= tolerance) pairs.emplace_back(distance, i, j);
    }
  }
  // Tuples compare by distance, then by truth index, then by found index, so ties come out the
  // same way each time.
  std::sort(pairs.begin(), pairs.end());
  std::vector<bool> truth_used(truth.size()), found_used(found.size());
  BoundaryMatch match;
  for (const auto& [distance, i, j] : pairs) {
    // A pair whose truth or detection already went to a nearer partner is passed over.
    if (truth_used[i] || found_used[j]) continue;
    truth_used[i] = found_used[j] = true;
    ++match.matched;
  }
  for (std::size_t i = 0; i < truth.size(); ++i) {
    if (!truth_used[i]) match.missed.push_back(truth[i]);
  }
  for (std::size_t j = 0; j < found.size(); ++j) {
    if (!found_used[j]) match.spurious.push_back(found[j]);
  }
  // An empty side would divide by zero, so its ratio keeps the value BoundaryMatch starts with.
  if (!truth.empty()) match.recall = static_cast<double>(match.matched) / static_cast<double>(truth.size());
  if (!found.empty()) match.precision = static_cast<double>(match.matched) / static_cast<double>(found.size());
  return match;
}

// The peak may lie up to 0.6 s outside the crossing: for 4 to 6 s, peaks from 3.4 to 6.6 count.
// Events elsewhere do not fail this check, and one event can answer for two crossings that lie
// close together.
void expect_an_event_at_each_crossing(const StoredRun& run, const std::vector<std::pair<double, double>>& crossings) {
  for (const auto& [from, to] : crossings) {
    const bool found = std::any_of(run.rare_events.begin(), run.rare_events.end(), [&](const StoredRareEvent& e) {
      return e.peak >= from - 0.6 && e.peak <= to + 0.6;
    });
    EXPECT_TRUE(found) << "no rare event at the crossing " << from << "-" << to;
  }
}

// The equal counts catch surplus or doubled rows, which the search from events to rows alone would
// let through. Times agree when they differ by less than a microsecond.
void expect_a_row_at_each_rare_event(const StoredRun& run) {
  const std::vector<StoredMoment> rows = run.moments_of("rare_event");
  EXPECT_EQ(rows.size(), run.rare_events.size());
  for (const StoredRareEvent& e : run.rare_events) {
    const bool has_row = std::any_of(rows.begin(), rows.end(), [&](const StoredMoment& m) {
      return std::fabs(m.start - e.start) < 1e-6 && std::fabs(m.end - e.end) < 1e-6;
    });
    EXPECT_TRUE(has_row) << "no row at the event " << e.start << "-" << e.end;
  }
}

// The match does not carry the sizes of the two lists, so the caller passes them for the
// denominators. Three of four cuts found with nothing extra reads "recall 3/4 (0.75) precision 3/3
// (1.00)".
std::string describe(const BoundaryMatch& match, std::size_t truth_count, std::size_t found_count) {
  return fmt::format("recall {}/{} ({:.2f}) precision {}/{} ({:.2f}) missed [{:.2f}] spurious [{:.2f}]",
                     match.matched, truth_count, match.recall, match.matched, found_count, match.precision,
                     fmt::join(match.missed, ", "), fmt::join(match.spurious, ", "));
}

}  // namespace zarvo::engine::ground_truth

namespace zarvo::engine::ground_truth {

// Slides a red square over a still colour gradient. Its x runs from minus its own width to the
// full frame width: at 640 wide with a square of 80 and a crossing from 5 to 7 s, x is -80, then
// 280 at 6 s, then 640. Outside the crossing x is -400, which hides squares up to 400 pixels wide.
// Noise goes on after the overlay, covering square and background alike, with a fixed seed so that
// renders repeat.
void make_fixed_camera_clip(const fs::path& out, const FixedCameraClip& clip) {
  // Used as a divisor in the graph, so the crossing must end later than it starts.
  const double crossing = clip.crossing_end - clip.crossing_start;
  const std::string graph = fmt::format(
      "[0]geq=r='60+X*140/W':g='170-Y*60/H':b='90+X*120/W'[bg];"
      "[bg][1]overlay=x='if(between(t,{0},{1}),(t-{0})/{2}*{3}-{4},-400)':y={5}{6},format=yuv420p[v]",
      clip.crossing_start, clip.crossing_end, crossing, clip.width + clip.square, clip.square,
      clip.height / 2 - clip.square / 2,
      clip.noise > 0 ? fmt::format(",noise=alls={}:allf=t:all_seed=7", clip.noise) : "");
  const std::string background =
      fmt::format("color=c=gray:s={}x{}:r={}:d={}", clip.width, clip.height, clip.fps, clip.seconds);
  const std::string square = fmt::format("color=c=red:s={0}x{0}:r={1}:d={2}", clip.square, clip.fps, clip.seconds);
  std::vector<std::string> args = {"-f", "lavfi", "-i", background, "-f",  "lavfi",
                                   "-i", square, "-filter_complex", graph, "-map", "[v]"};
  args.insert(args.end(), clip.encode.begin(), clip.encode.end());
  args.push_back(out.string());
  fs::create_directories(out.parent_path());
  testing::run_ffmpeg(args);
}

// Filters paint in order, each over the ones before: window, title bar, text, then the dialog on
// top. Positions are integer fractions of the frame, so the layout scales with it. At 640x360 the
// window is 512x288 at 64,36 and the dialog 256x90 at 192,144.
void make_screen_recording_clip(const fs::path& out, const ScreenRecordingClip& clip) {
  const int w = clip.width;
  const int h = clip.height;
  // The dialog's layers share this one condition, so they appear and vanish on the same frames.
  // Both ends are included.
  const std::string open = fmt::format("enable='between(t,{},{})'", clip.dialog_start, clip.dialog_end);
  const std::string graph = fmt::format(
      "drawbox=x={0}:y={1}:w={2}:h={3}:c=white:t=fill,"
      "drawbox=x={0}:y={1}:w={2}:h={4}:c=0xdddddd:t=fill,"
      "drawtext=font=Sans:fontsize={5}:x={6}:y={7}:fontcolor=black:text='Meeting notes - Monday',"
      "drawtext=font=Sans:fontsize={5}:x={6}:y={8}:fontcolor=0x444444:text='Agenda, budget, next steps',"
      "drawbox=x={9}:y={10}:w={11}:h={12}:c=0xf0f0f0:t=fill:{13},"
      "drawbox=x={9}:y={10}:w={11}:h={4}:c=0x3c78d8:t=fill:{13},"
      "drawtext=font=Sans:fontsize={5}:x={9}+8:y={10}+{12}/2:fontcolor=black:text='Save changes?':{13},"
      "drawbox=x='{9}+{11}/2+(1-min(1,(t-{14})))*{15}':y='{10}+{12}-12':w=6:h=10:c=black:t=fill:{13},"
      "format=yuv420p",
      w / 10, h / 10, w * 8 / 10, h * 8 / 10, h / 12, h / 20, w / 10 + 6, h / 10 + h / 8, h / 10 + h / 8 + h / 14,
      w * 3 / 10, h * 4 / 10, w * 4 / 10, h / 4, open, clip.dialog_start, w / 4);
  std::vector<std::string> args = {
      "-f", "lavfi", "-i", fmt::format("color=c=0x2b5797:s={}x{}:r={}:d={}", w, h, clip.fps, clip.seconds),
      "-vf", graph};
  args.insert(args.end(), clip.encode.begin(), clip.encode.end());
  args.push_back(out.string());
  fs::create_directories(out.parent_path());
  testing::run_ffmpeg(args);
}

}  // namespace zarvo::engine::ground_truth

namespace zarvo::engine::ground_truth {

namespace {

// The library database of the harness's run that stored `video_id`.
Result<fs::path> run_database(const PipelineHarness& harness, const std::string& video_id) {
  // The run folders lie beside the clip folder, so this search depends on clip_dir() being
  // directly below the harness's folder.
  const fs::path root = harness.clip_dir().parent_path();
  for (const auto& entry : fs::directory_iterator(root)) {
    if (!entry.is_directory() || !entry.path().filename().string().starts_with("run-")) continue;
    // A run that failed early may have no data folder, and library_database would throw on it.
    if (!fs::is_directory(entry.path() / "data")) continue;
    auto db_path = library_database(entry.path() / "data");
    // A run without a database is passed over, whereas one that cannot be opened or queried ends
    // the search with its error.
    if (!db_path) continue;
    db::sqlite::ConnectionOptions connection;
    connection.create_if_missing = false;
    ZARVO_ASSIGN_OR_RETURN(db::DbPool pool, db::DbPool::create(*db_path, connection, db::PoolOptions{}));
    ZARVO_ASSIGN_OR_RETURN(auto row, pool.fetch_optional("SELECT id FROM videos WHERE id = ?", video_id));
    // The first database that holds the id wins, so an id must not occur in two runs of one
    // harness.
    if (row) return *db_path;
  }
  return make_error(fmt::format("no run of the harness stored video {}", video_id));
}

}  // namespace

// StoredRun has just the number of cuts, so their times are gained by analysing the proxy again.
// The proxy must still be on disk, which means calling this while the run's folder exists.
Result<PrescanDetail> read_prescan_detail(const PipelineHarness& harness, const StoredRun& run) {
  ZARVO_ASSIGN_OR_RETURN(fs::path db_path, run_database(harness, run.video_id));
  db::sqlite::ConnectionOptions connection;
  connection.create_if_missing = false;
  ZARVO_ASSIGN_OR_RETURN(db::DbPool pool, db::DbPool::create(db_path, connection, db::PoolOptions{}));

  PrescanDetail detail;
  // Ready proxy variants come first, the default one ahead of the others; the path in the videos
  // table is the fallback, and a null there is an error.
  ZARVO_ASSIGN_OR_RETURN(auto variant, pool.fetch_optional("SELECT file_path FROM video_optimized_variants WHERE "
                                                           "video_id = ? AND source = 'proxy' AND status = "
                                                           "'ready' AND file_path IS NOT NULL ORDER BY is_default "
                                                           "DESC",
                                                           run.video_id));
  if (variant) {
    ZARVO_ASSIGN_OR_RETURN(auto path, variant->get<std::string>(std::size_t{0}));
    detail.proxy = path;
  } else {
    ZARVO_ASSIGN_OR_RETURN(auto video, pool.fetch_one("SELECT proxy_path FROM videos WHERE id = ?", run.video_id));
    ZARVO_ASSIGN_OR_RETURN(auto path, video.get<std::optional<std::string>>(std::size_t{0}));
    if (!path) return make_error(fmt::format("video {} has no proxy", run.video_id));
    detail.proxy = *path;
  }

  ingestion::prescan::PolicEngine engine(false, 0.35f, 0.85f);
  // The analysis reads the proxy and not the source clip, so packet indexes count packets of the
  // proxy.
  ZARVO_ASSIGN_OR_RETURN(auto cuts, engine.analyze_compressed_domain(detail.proxy.string()));
  for (const auto& c : cuts) detail.cuts.push_back(DetectedCut{.packet_index = c.packet_index, .seconds = c.timestamp_seconds});
  std::stable_sort(detail.cuts.begin(), detail.cuts.end(),
                   [](const DetectedCut& a, const DetectedCut& b) { return a.seconds < b.seconds; });

  ZARVO_ASSIGN_OR_RETURN(auto rows, pool.fetch_all("SELECT candidate_kind, start_time, end_time, "
                                                   "source_cut_frame_index FROM visual_moment_candidates WHERE "
                                                   "video_id = ? ORDER BY start_time",
                                                   run.video_id));
  for (const auto& row : rows) {
    StoredCandidate c;
    ZARVO_ASSIGN_OR_RETURN(c.kind, row.get<std::string>(std::size_t{0}));
    ZARVO_ASSIGN_OR_RETURN(c.start, row.get<double>(std::size_t{1}));
    ZARVO_ASSIGN_OR_RETURN(c.end, row.get<double>(std::size_t{2}));
    // A null stays an empty optional; turning it into 0 would point at a frame index that can
    // exist.
    ZARVO_ASSIGN_OR_RETURN(c.source_cut_frame_index, row.get<std::optional<std::int64_t>>(std::size_t{3}));
    detail.candidates.push_back(std::move(c));
  }
  return detail;
}

}  // namespace zarvo::engine::ground_truth

namespace zarvo::engine::ground_truth {

// Prefers photographs from the dependency folder and renders test patterns when there are none, so
// the result is not empty in either case. An environment variable set to an empty text counts as
// not set.
std::vector<fs::path> still_pictures(const fs::path& dir) {
  const char* prefix = ::getenv("ZARVO_DEPS_PREFIX");
  const fs::path photographs = fs::path(prefix != nullptr && *prefix != 0 ? prefix : "/opt/zarvo-deps") / "photographs";
  std::vector<fs::path> out;
  std::error_code ec;
  // With an error code, a folder that is missing or cannot be opened leads to the patterns instead
  // of an exception.
  if (fs::is_directory(photographs, ec)) {
    for (const auto& entry : fs::recursive_directory_iterator(photographs, ec)) {
      // The comparison is case-sensitive, so a file ending in ".JPG" is left out.
      if (entry.is_regular_file() && entry.path().extension() == ".jpg") out.push_back(entry.path());
    }
  }
  // Directory order is unspecified; sorting gives a shot the same picture from one run to the
  // next, since pick() goes by index.
  std::sort(out.begin(), out.end());
  if (!out.empty()) {
    std::fprintf(stderr, "[camera] %zu photographs from %s\n", out.size(), photographs.string().c_str());
    return out;
  }
  std::fprintf(stderr, "[camera] no photographs under %s: rendering test patterns\n", photographs.string().c_str());
  fs::create_directories(dir);
  const char* patterns[] = {"testsrc2", "smptehdbars", "mandelbrot", "rgbtestsrc", "cellauto", "life", "yuvtestsrc",
                            "testsrc"};
  int k = 0;
  for (const char* pattern : patterns) {
    const fs::path png = dir / fmt::format("pattern-{}.png", k++);
    testing::run_ffmpeg({"-f", "lavfi", "-i", fmt::format("{}=size=1280x720:rate=1", pattern), "-frames:v", "1",
                         png.string()});
    out.push_back(png);
  }
  return out;
}

namespace {

// The canvas a shot is filmed from: its picture scaled to cover
// width x height, rendered once, so that the looped input is small and
// cheap to decode frame after frame.
fs::path render_canvas(const fs::path& picture, int width, int height, const fs::path& dir) {
  // The name carries the picture's stem and the size, so shots that agree in both share one file.
  // Pictures used with the same folder therefore need distinct stems.
  const fs::path out = dir / fmt::format("{}-{}x{}.bmp", picture.stem().string(), width, height);
  if (!fs::exists(out)) {
    // Scaling up to cover and then cropping the middle avoids both bars and distortion: a
    // 1000x1000 picture for 640x360 becomes 640x640, of which the central 360 rows stay.
    testing::run_ffmpeg({"-i", picture.string(), "-vf",
                         fmt::format("scale={0}:{1}:force_original_aspect_ratio=increase,crop={0}:{1}", width, height),
                         "-frames:v", "1", "-pix_fmt", "bgr24", out.string()});
  }
  return out;
}

// The two sizes and the chain belong together: the chain has to turn a canvas of exactly this size
// into a frame of the clip's size, or the shots could not be joined.
struct ShotGraph {
  int canvas_width = 0;
  int canvas_height = 0;
  std::string chain;  // from the canvas to the frame
};

// The shot's camera as filters over its canvas.
ShotGraph camera_graph(const CameraShot& shot, const ClipFormat& format) {
  const int w = format.width;
  const int h = format.height;
  const long frames = std::lround(shot.seconds * format.fps);
  switch (shot.move) {
    case CameraMove::kFixed:
      // The null filter passes frames through; an empty chain would leave two commas in a row in
      // the graph.
      return {w, h, "null"};
    case CameraMove::kZoom:
      // The zoom grows from 1 towards 1.2 with the output frame number, and x and y keep the
      // centre in place. In a 4-s shot at 25 fps frame 50 of 100 is at 1.1. d=1 makes one frame
      // per input frame, where zoompan would otherwise hold each for many.
      return {w, h,
              fmt::format("zoompan=z='1+0.2*on/{}':x='iw/2-iw/zoom/2':y='ih/2-ih/zoom/2':d=1:s={}x{}:fps={}", frames, w,
                          h, format.fps)};
    case CameraMove::kZoomOut:
      return {w, h,
              fmt::format("zoompan=z='1.2-0.2*on/{}':x='iw/2-iw/zoom/2':y='ih/2-ih/zoom/2':d=1:s={}x{}:fps={}", frames,
                          w, h, format.fps)};
    case CameraMove::kRotate: {
      // A canvas a third larger than the frame, so that the rolled frame's
      // corners stay inside the picture.
      const int cw = (w * 4 / 3 + 1) / 2 * 2;
      // Both sides are rounded up to an even number, as 481 to 482.
      const int ch = (h * 4 / 3 + 1) / 2 * 2;
      // The angle grows evenly and reaches roll_degrees at the shot's end. At 640x360 the canvas
      // is 480 high and the rolled frame needs 360*cos + 640*sin of it, so rolls up to about 11
      // degrees stay inside the picture.
      return {cw, ch,
              fmt::format("rotate=a='t*{}*PI/180/{}':ow={}:oh={}:bilinear=1", shot.roll_degrees, shot.seconds, w, h)};
    }
    case CameraMove::kKnocked: {
      // Spare width on both sides lets the knock go either way. For -12 pixels the room is 14: the
      // crop sits at x = 14, jumps to 2 at knock_at and stays there.
      const int room = std::abs(shot.knock_pixels) + 2;
      return {w + 2 * room, h,
              fmt::format("crop={}:{}:x='{}+if(gte(t,{}),{},0)':y=0", w, h, room, shot.knock_at, shot.knock_pixels)};
    }
    case CameraMove::kPan: {
      // A strip wide enough for the whole pan; a pan to the left starts at
      // the strip's right end.
      const double speed = std::abs(shot.pan_speed);
      // The speed is in frame widths a second. At 640 wide, 0.25 for 4 s needs 640 pixels of
      // travel, so the strip is 1282 wide; a pan to the right then goes from 0 to 640, one to the
      // left from 642 to 2. The min in the expressions keeps the crop inside the strip.
      const int strip = w + static_cast<int>(std::ceil(speed * w * shot.seconds)) + 2;
      if (shot.pan_speed < 0) {
        return {strip, h,
                fmt::format("crop={0}:{1}:x='{3}-min(t*{2},{3})':y=0", w, h, speed * w, strip - w)};
      }
      return {strip, h, fmt::format("crop={}:{}:x='min(t*{},{})':y=0", w, h, shot.pan_speed * w, strip - w)};
    }
    case CameraMove::kTilt: {
      // Frame heights a second, and not negative here: a negative speed would make the strip lower
      // than the frame.
      const int strip = h + static_cast<int>(std::ceil(shot.pan_speed * h * shot.seconds)) + 2;
      return {w, strip, fmt::format("crop={}:{}:x=0:y='min(t*{},{})'", w, h, shot.pan_speed * h, strip - h)};
    }
    case CameraMove::kHandheld: {
      // Smooth shake of about 3 px each way at 640 wide (two slow sines)
      // and a drift of a pixel a second, with room for both.
      const double a = w / 200.0;
      // At 640 wide a is 3.2. The crop starts from 4a = 12.8 and the two sines move it by at most
      // 2a = 6.4, so the shake stays clear of the edges. The drift runs along x alone, which is
      // why the shot's length enters the width and not the height.
      const int cw = w + static_cast<int>(std::ceil(8 * a + shot.seconds * w / 640.0)) + 4;
      const int ch = h + static_cast<int>(std::ceil(8 * a)) + 4;
      return {cw, ch,
              fmt::format("crop={0}:{1}:x='{2}+{3}*sin(2*PI*0.7*t)+{4}*sin(2*PI*1.9*t+1)+t*{5}':"
                          "y='{2}+{3}*sin(2*PI*0.9*t+2)+{4}*sin(2*PI*2.3*t)'",
                          w, h, 4 * a, 1.2 * a, 0.8 * a, w / 640.0)};
    }
  }
  return {w, h, "null"};
}

}  // namespace

// Bars of 12.8% at top and bottom leave 74.4% of the height, about 2.39:1 on a 16:9 frame. Like
// the other variants below it replaces format.finish, so two of them cannot be stacked. The finish
// runs on the joined picture, which keeps bars and captions still across cuts.
ClipFormat letterboxed(ClipFormat format) {
  format.finish =
      "drawbox=x=0:y=0:w=iw:h=ih*0.128:c=black:t=fill,drawbox=x=0:y=ih*0.872:w=iw:h=ih*0.128:c=black:t=fill";
  return format;
}

ClipFormat pillarboxed(ClipFormat format, double aspect) {
  // Assumes a 16:9 frame: for an aspect of 4:3 the picture takes 0.75 of the width and each bar
  // 0.125, or 80 pixels of 640. An aspect wider than 16:9 would make the bars negative.
  const double bar = (1 - aspect / (16.0 / 9.0)) / 2;
  format.finish = fmt::format("drawbox=x=0:y=0:w=iw*{0}:h=ih:c=black:t=fill,drawbox=x=iw*{1}:y=0:w=iw*{0}:h=ih:c=black:t=fill",
                              bar, 1 - bar);
  return format;
}

ClipFormat broadcast(ClipFormat format) {
  // Text height follows the frame, 22 pixels at a height of 360, but does not go below 8.
  const int text = std::max(8, static_cast<int>(std::lround(format.height * 0.06)));
  format.finish = fmt::format(
      "drawbox=x=iw*0.85:y=ih*0.05:w=iw*0.1:h=ih*0.1:c=white@0.6:t=fill,"
      "drawtext=font=Sans:fontsize={0}:x=w*0.865:y=h*0.07:fontcolor=0x202020:text='TV4',"
      "drawbox=x=iw*0.05:y=ih*0.84:w=iw*0.5:h=ih*0.09:c=0x101048@0.85:t=fill,"
      "drawtext=font=Sans:fontsize={0}:x=w*0.07:y=h*0.855:fontcolor=white:text='HOME 2 - 1 AWAY   63 min'",
      text);
  return format;
}

// Weaves two successive frames into one, so the file has half of format.fps in frames a second
// while times stay as they were. The field order set in the filter and the one given to the
// encoder must agree. The caller's encode arguments are replaced.
ClipFormat interlaced(ClipFormat format) {
  format.finish = "tinterlace=mode=interleave_top,setfield=tff";
  format.encode = {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-x264-params", "interlaced=1:tff=1"};
  return format;
}

ClipFormat exposure_swings(ClipFormat format) {
  format.finish =
      "eq=eval=frame:brightness='-0.12*(clip((mod(t,12)-4)/0.5,0,1)-clip((mod(t,12)-8)/0.5,0,1))':"
      "contrast='1-0.2*(clip((mod(t,12)-4)/0.5,0,1)-clip((mod(t,12)-8)/0.5,0,1))'";
  return format;
}

// Shot i is input i: its looped canvas goes through the camera chain into [s<i>], the shots are
// joined from left to right into [j<i>], and the finish is laid over the result. Truth for the
// clip comes from cut_times() on the same list.
void make_camera_clip(const fs::path& out, const std::vector<CameraShot>& shots, const ClipFormat& format) {
  fs::create_directories(out.parent_path());
  const fs::path canvases = out.parent_path() / "canvases";
  fs::create_directories(canvases);
  std::vector<std::string> args;
  std::string graph;
  // Joined one after the other: a dissolve overlaps the shot before.
  const std::vector<double> starts = join_starts(shots);
  for (std::size_t i = 0; i < shots.size(); ++i) {
    const CameraShot& shot = shots[i];
    // Where the shot begins in the joined clip, dissolves taken off; frames_between needs it to
    // put the joins on whole frames.
    const double start = i == 0 ? 0.0 : starts[i - 1];
    ShotGraph g = camera_graph(shot, format);
    const fs::path canvas = render_canvas(shot.picture, g.canvas_width, g.canvas_height, canvases);
    // A second more than the shot needs, so that the trim below and not the end of the input
    // decides the number of frames.
    args.insert(args.end(), {"-loop", "1", "-framerate", std::to_string(format.fps), "-t",
                             fmt::format("{}", shot.seconds + 1), "-i", canvas.string()});
    std::string chain = g.chain;
    const char* dip = shot.through_white ? "white" : "black";
    // Painted after the camera move, so the shot is one flat colour whatever its picture and
    // movement.
    if (shot.black) chain += fmt::format(",drawbox=c={}:t=fill", dip);
    // Frame numbers count from the shot's own start and both ends are included: 10 and 12 whiten
    // three frames.
    if (shot.white_frames) {
      chain += fmt::format(",drawbox=c=white:t=fill:enable='between(n,{},{})'", shot.white_frames->first,
                           shot.white_frames->second);
    }
    // The shutter open over `blur_frames` frames: each frame the mean of
    // them, the shot's own only (no blur runs across a cut).
    if (shot.blur_frames > 1) chain += fmt::format(",tmix=frames={}", shot.blur_frames);
    if (shot.fade_in) chain += fmt::format(",fade=t=in:st=0:d=0.5:c={}", dip);
    // Ends with the shot: one of 4 s starts to fade at 3.5. The shot must last at least half a
    // second.
    if (shot.fade_out) chain += fmt::format(",fade=t=out:st={}:d=0.5:c={}", shot.seconds - 0.5, dip);
    // Held back from the chain so that it can go on after the crossing box and cover that too. The
    // seed differs from shot to shot but repeats from render to render.
    const std::string noise =
        shot.noise > 0 ? fmt::format(",noise=alls={}:allf=t:all_seed={}", shot.noise, 7 + i) : "";
    // fps stands ahead of trim so that the frames counted are those of the clip's rate. Timestamps
    // restart at zero and the pixel shape is made equal because the joins below expect matching
    // streams.
    const std::string shot_frames =
        fmt::format("[{0}:v]fps={1},{2},trim=end_frame={3},setpts=PTS-STARTPTS,setsar=1", i, format.fps, chain,
                    frames_between(start, start + shot.seconds, format.fps));
    if (shot.crossing) {
      // The box enters at the left edge at `start` and has left at the
      // right edge at `end`; it is off the picture otherwise.
      const int box = std::max(8, format.height / 5);
      // Its times count from the shot's start, not the clip's, and the end must be later than the
      // start. At 640x360 the box is 72 pixels, and for a crossing from 1 to 3 s x is -72, then
      // 284 at 2 s, then 640.
      const ShotCrossing& c = *shot.crossing;
      graph += fmt::format(
          "{0}[p{1}];color=c=0x8c1c1c:s={2}x{2}:r={3}:d={4}[f{1}];"
          "[p{1}][f{1}]overlay=x='if(between(t,{5},{6}),(t-{5})/({6}-{5})*(W+{2})-{2},-2*{2})':y={7}:"
          "eof_action=pass{8},format=yuv420p[s{1}];",
          shot_frames, i, box, format.fps, shot.seconds + 1, c.start, c.end, format.height / 2, noise);
    } else {
      graph += fmt::format("{},format=yuv420p{},format=yuv420p[s{}];", shot_frames, noise, i);
    }
  }
  // A single shot skips the loop and goes straight to the finish.
  std::string current = "[s0]";
  for (std::size_t i = 1; i < shots.size(); ++i) {
    const std::string next = fmt::format("[j{}]", i);
    // The offset is where this shot begins on the time line joined so far, and the overlap ends
    // with that line. A 5-s shot followed by a 4-s one with a dissolve of 1 gives offset 4 and 8
    // seconds in all.
    if (shots[i].dissolve > 0) {
      graph += fmt::format("{}[s{}]xfade=transition=fade:duration={}:offset={}{};", current, i, shots[i].dissolve,
                           starts[i - 1], next);
    } else {
      // In the shots' time base again, for a dissolve after it.
      graph += fmt::format("{}[s{}]concat=n=2:v=1:a=0,settb=1/{}{};", current, i, format.fps, next);
    }
    current = next;
  }
  graph += fmt::format("{}{}[v]", current, format.finish);
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]"});
  args.insert(args.end(), format.encode.begin(), format.encode.end());
  args.push_back(out.string());
  testing::run_ffmpeg(args);
}

// Times at which the second and later shots begin, a dissolve pulling its shot forward. Shots of
// 5, 4 and 6 s whose second dissolves over 1 s start at 4 and 8. The first shot's dissolve is not
// read, having nothing before it.
std::vector<double> join_starts(const std::vector<CameraShot>& shots) {
  std::vector<double> out;
  double t = 0;
  for (std::size_t i = 0; i + 1 < shots.size(); ++i) {
    t += shots[i].seconds - shots[i + 1].dissolve;
    out.push_back(t);
  }
  return out;
}

// A dissolve counts as a change at its middle, a hard cut at its start: the shots of the example
// above give 4.5 and 8.
std::vector<double> cut_times(const std::vector<CameraShot>& shots) {
  std::vector<double> cuts = join_starts(shots);
  for (std::size_t i = 0; i < cuts.size(); ++i) cuts[i] += shots[i + 1].dissolve / 2;
  return cuts;
}

// Wraps round, so index 4 of three pictures is picture 1. The list must not be empty, and it must
// outlive the reference returned.
const fs::path& pick(const std::vector<fs::path>& pictures, std::size_t i) { return pictures[i % pictures.size()]; }

// The other fields keep CameraShot's defaults; callers set speeds, dissolves and the like
// afterwards.
CameraShot filmed(const fs::path& picture, double seconds, CameraMove move) {
  CameraShot shot;
  shot.picture = picture;
  shot.seconds = seconds;
  shot.move = move;
  return shot;
}

std::vector<CameraShot> dissolving_pans_at(const std::vector<fs::path>& pictures, std::span<const double> speeds,
                                           double dissolve) {
  std::vector<CameraShot> out;
  for (std::size_t i = 0; i < speeds.size(); ++i) {
    // A middle shot loses one dissolve at each end to its neighbours, which leaves 3 s of it alone
    // on screen; with a dissolve of 1 the shots last 5 s. A speed that is zero or negative gives a
    // fixed camera.
    CameraShot shot = filmed(pick(pictures, i), 3 + 2 * dissolve, speeds[i] > 0 ? CameraMove::kPan : CameraMove::kFixed);
    shot.pan_speed = speeds[i];
    if (i > 0) shot.dissolve = dissolve;
    out.push_back(shot);
  }
  return out;
}

// The order matters: the clip must exist before the run, and the detail is looked up by the id the
// run stored. The name becomes the file's name, so clips of one harness need different ones.
Result<RunWithDetail> run_camera_clip(PipelineHarness& harness, const std::string& name,
                                      const std::vector<CameraShot>& shots, const ClipFormat& format) {
  const fs::path path = harness.clip_dir() / (name + ".mp4");
  make_camera_clip(path, shots, format);
  ZARVO_ASSIGN_OR_RETURN(StoredRun run, harness.run(path));
  ZARVO_ASSIGN_OR_RETURN(PrescanDetail detail, read_prescan_detail(harness, run));
  return RunWithDetail{std::move(run), std::move(detail)};
}

std::string times_text(const std::vector<double>& times) {
  std::vector<std::string> parts;
  for (double t : times) parts.push_back(fmt::format("{:.2f}", t));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// Judges the same truth twice, against the prescan's cuts and against the stored scene starts, so
// the log shows at which of the two stages a change was lost or added.
void expect_changes_found_and_stored(std::string_view label, const std::vector<double>& truth,
                                     const StoredRun& run, const PrescanDetail& detail, double tolerance) {
  std::vector<double> found;
  for (const auto& cut : detail.cuts) found.push_back(cut.seconds);
  const std::vector<double> stored = run.scene_boundaries();
  const BoundaryMatch by_prescan = match_boundaries(truth, found, tolerance);
  const BoundaryMatch by_store = match_boundaries(truth, stored, tolerance);
  // A string_view need not end in a null, so its length is passed to the format.
  std::fprintf(stderr, "[%.*s] true changes %s\n", static_cast<int>(label.size()), label.data(),
               times_text(truth).c_str());
  std::fprintf(stderr, "[%.*s] prescan %s\n", static_cast<int>(label.size()), label.data(),
               describe(by_prescan, truth.size(), found.size()).c_str());
  std::fprintf(stderr, "[%.*s] stored %s\n", static_cast<int>(label.size()), label.data(),
               describe(by_store, truth.size(), stored.size()).c_str());
  // Exact comparison works here because a count divided by itself is exactly 1.0.
  EXPECT_EQ(by_prescan.recall, 1.0) << "missed " << times_text(by_prescan.missed);
  EXPECT_EQ(by_prescan.precision, 1.0) << "spurious " << times_text(by_prescan.spurious);
  EXPECT_EQ(by_store.recall, 1.0) << "missed " << times_text(by_store.missed);
  EXPECT_EQ(by_store.precision, 1.0) << "spurious " << times_text(by_store.spurious);
  for (const auto& m : run.moments) {
    for (double change : truth) {
      // A moment fails only if it reaches beyond the tolerance on both sides of a change. With 0.2
      // around a change at 10, one from 9.9 to 12 passes and one from 9.5 to 10.5 does not.
      EXPECT_FALSE(m.start < change - tolerance && change + tolerance < m.end)
          << m.kind << " " << m.start << "-" << m.end << " across the true change at " << change;
    }
  }
}

// Gives text such as "[4.00-5.00, 8.00-8.00]", and "[]" for no changes.
std::string changes_text(const std::vector<ShotChange>& changes) {
  std::vector<std::string> parts;
  for (const auto& c : changes) parts.push_back(fmt::format("{:.2f}-{:.2f}", c.from, c.to));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

}  // namespace zarvo::engine::ground_truth
