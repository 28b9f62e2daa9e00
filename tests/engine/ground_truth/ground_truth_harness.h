// Ground truth for the whole pipeline: clips made with ffmpeg whose cuts and
// events are known, one real ingestion of each (the production engine on the
// demo's stand-in models), and the rows it stored, read back from the
// library database and the vector store.
//
// A harness lays out its models once and can run any number of clips, one at
// a time (a run sets process-wide variables). Everything lives in one
// temporary folder that goes with the harness.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "records/ingestion_options.h"
#include "support/files.h"

namespace zarvo::engine::ground_truth {

// The decode producer samples 3 frames per second; a cut is seen in the
// first sample that shows the new picture.
inline constexpr double kAnalysisInterval = 1.0 / 3.0;

// One shot of a generated clip: a lavfi video source ("testsrc2",
// "smptebars", "mandelbrot", "color=c=navy", ...) and its length. Size and
// rate are added by the clip maker.
struct Shot {
  std::string source;
  double seconds = 0;
};

struct ClipFormat {
  int width = 640;
  int height = 360;
  int fps = 25;
  // Encoder arguments after the filter graph (codec, keyframe placement).
  std::vector<std::string> encode = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  // A filter over the whole joined picture of a camera clip (bars, a logo).
  std::string finish = "null";
};

// The format with black bars over the picture: a 2.39:1 film letterboxed
// in 16:9 (a bar of 12.8% of the height at the top and at the bottom), or
// a picture `aspect` wide for its height pillarboxed in 16:9 (4:3 footage
// leaves 12.5% of the width either side, a phone's 9:16 portrait 34.2%).
ClipFormat letterboxed(ClipFormat format);
ClipFormat pillarboxed(ClipFormat format, double aspect = 4.0 / 3.0);
// The format with a television channel's graphics over the picture: its
// logo, half-opaque, in the top right corner, and a score bar across the
// lower left, both still while the picture under them moves or cuts.
ClipFormat broadcast(ClipFormat format);
// The format woven into interlaced frames of two fields each, top field
// first, at half the rate (50 fields a second make 25i), and coded as
// interlaced: a camcorder's or a television recording's picture, combed
// wherever it moves.
ClipFormat interlaced(ClipFormat format);
// The format with the camera's exposure swinging as it turns towards a
// window and back: the picture dims by a third over half a second at 4 s
// (and every 12 s after), and comes back as fast at 8 s.
ClipFormat exposure_swings(ClipFormat format);

// The shots concatenated into one clip at `out` (hard cuts at the joins).
void make_shots_clip(const std::filesystem::path& out, const std::vector<Shot>& shots, const ClipFormat& format = {});

// The true cut times of `shots`: every join.
std::vector<double> cut_times(const std::vector<Shot>& shots);

// The options of a searchable default run: scene detection and image-text
// vectors with the default scene method, the rare-event finder on, no
// models that need a server (descriptions, speech, faces).
records::IngestionOptions ground_truth_options();

struct StoredScene {
  double start = 0;
  double end = 0;
  std::optional<std::string> summary;
  std::optional<std::string> vision_description;
};

// A row of visual_moment_candidates ("shot", "moment", "keeper", "rare_event").
struct StoredMoment {
  std::string kind;
  double start = 0;
  double end = 0;
  double confidence = 0;  // the best of its boundary, keeper and novelty scores, as its moment row takes it
};

struct StoredRareEvent {
  double start = 0;
  double end = 0;
  double peak = 0;
  std::string kind;
};

// One row of a vector table: its time and its text column.
struct StoredVector {
  std::string table;
  std::optional<std::string> tier;  // "canonical" / "dense" on image rows
  double start = 0;
  std::string text;
};

struct StoredPrescan {
  std::string status;
  std::int64_t cut_count = 0;
  std::optional<std::string> video_mode;
  std::optional<std::string> route_kind;
  std::optional<double> route_confidence;
  std::optional<double> cut_density;
};

struct StoredRun {
  std::string video_id;
  double duration = 0;  // the videos row's duration
  std::vector<StoredScene> scenes;  // in time order
  std::vector<StoredMoment> moments;
  std::optional<StoredPrescan> prescan;
  std::optional<std::string> rare_event_scan_mode;  // the rare-event summary's scan mode
  std::vector<StoredRareEvent> rare_events;
  std::vector<StoredVector> image_vectors;  // both image-text families
  std::vector<StoredVector> text_vectors;   // sentence-model rows

  // Starts of the scenes after the first: the stored boundaries.
  std::vector<double> scene_boundaries() const;
  // Moments of one kind.
  std::vector<StoredMoment> moments_of(std::string_view kind) const;
};

class PipelineHarness {
 public:
  // Lays out the stand-in models with the demo's layout script.
  PipelineHarness();
  ~PipelineHarness();
  PipelineHarness(const PipelineHarness&) = delete;
  PipelineHarness& operator=(const PipelineHarness&) = delete;

  // A folder for clips, removed with the harness.
  std::filesystem::path clip_dir() const { return dir_ / "clips"; }

  // One ingestion of `clip` into a fresh library; the rows it stored.
  Result<StoredRun> run(const std::filesystem::path& clip,
                        const records::IngestionOptions& options = ground_truth_options());

 private:
  testing::TempDir dir_{"ground-truth"};
  int runs_ = 0;
};

// Found boundaries matched one to one with the true ones, each within
// `tolerance` of its truth (nearest first).
struct BoundaryMatch {
  std::size_t matched = 0;
  double recall = 1;     // matched / truth (1 without truth)
  double precision = 1;  // matched / found (1 when nothing was found)
  std::vector<double> missed;    // truths without a found boundary
  std::vector<double> spurious;  // found boundaries without a truth
};
BoundaryMatch match_boundaries(const std::vector<double>& truth, const std::vector<double>& found, double tolerance);

// "recall 2/2 (1.00) precision 2/3 (0.67) missed [] spurious [7.33]" for logs.
std::string describe(const BoundaryMatch& match, std::size_t truth_count, std::size_t found_count);

// Checks of a run's rare events against the crossings of its fixed views
// (start and end of each, on the clip's time line): a rare event at each
// crossing, its peak within the scan's 0.6 s of it; and one "rare_event"
// row at each stored event, at the event's own time.
void expect_an_event_at_each_crossing(const StoredRun& run, const std::vector<std::pair<double, double>>& crossings);
void expect_a_row_at_each_rare_event(const StoredRun& run);

}  // namespace zarvo::engine::ground_truth

namespace zarvo::engine::ground_truth {

// A fixed camera: a still gradient, with seeded temporal noise of strength
// `noise` (0: a clean picture, as screen recordings, animation, slides and
// denoised cameras look), that a red square crosses from left to right
// between `crossing_start` and `crossing_end`.
struct FixedCameraClip {
  int width = 640;
  int height = 360;
  int fps = 25;
  double seconds = 30;
  int noise = 5;
  int square = 60;
  double crossing_start = 12;
  double crossing_end = 16;
  // Encoder arguments after the filter graph; x264's defaults place their
  // own keyframes (scene cuts and near the 250-frame limit).
  std::vector<std::string> encode = {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"};
};
void make_fixed_camera_clip(const std::filesystem::path& out, const FixedCameraClip& clip);

// A screen recording: a flat desktop with a text window, still but for a
// dialog with a line of text that opens between `dialog_start` and
// `dialog_end` while the pointer moves to it.
struct ScreenRecordingClip {
  int width = 640;
  int height = 360;
  int fps = 30;
  double seconds = 30;
  double dialog_start = 12;
  double dialog_end = 15;
  std::vector<std::string> encode = {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"};
};
void make_screen_recording_clip(const std::filesystem::path& out, const ScreenRecordingClip& clip);

}  // namespace zarvo::engine::ground_truth

namespace zarvo::engine::ground_truth {

// A compressed-domain cut as the prescan finds it in the run's proxy.
struct DetectedCut {
  std::uint64_t packet_index = 0;
  double seconds = 0;
};

// A row of visual_moment_candidates with the cut it names.
struct StoredCandidate {
  std::string kind;
  double start = 0;
  double end = 0;
  std::optional<std::int64_t> source_cut_frame_index;
};

// What the prescan of a run worked from and made of it: the proxy it read,
// the cuts the compressed-domain analysis finds in that proxy (the same
// analysis the prescan runs, so the same cuts), and its candidate rows.
struct PrescanDetail {
  std::filesystem::path proxy;
  std::vector<DetectedCut> cuts;  // in time order
  std::vector<StoredCandidate> candidates;  // in start order
};
Result<PrescanDetail> read_prescan_detail(const PipelineHarness& harness, const StoredRun& run);

}  // namespace zarvo::engine::ground_truth

namespace zarvo::engine::ground_truth {

// How the camera looks at a shot's picture.
enum class CameraMove {
  kFixed,     // held still
  kZoom,      // a slow zoom in (a fifth over the shot)
  kPan,       // a steady pan across, `pan_speed` of the width per second
              // (to the right; a negative speed pans to the left)
  kHandheld,  // carried: a few pixels of smooth shake and a slow drift
  kZoomOut,   // a slow zoom out (from a fifth in to the whole picture)
  kRotate,    // a slow roll about the centre (`roll_degrees` over the shot)
  kKnocked,   // held still, knocked `knock_pixels` sideways at `knock_at` s
  kTilt,      // a steady tilt down, `pan_speed` of the height per second
};

// Something crossing a shot's view from left to right: a dark red box a
// fifth of the frame's height, from `start` to `end` seconds into the shot.
struct ShotCrossing {
  double start = 0;
  double end = 0;
};

// One shot of a camera clip: a still picture (a photograph or a rendered
// test pattern) seen by a moving or fixed camera.
struct CameraShot {
  std::filesystem::path picture;
  double seconds = 0;
  CameraMove move = CameraMove::kFixed;
  double pan_speed = 0.25;
  // Frames (counted in the shot) shown all white: a flash.
  std::optional<std::pair<int, int>> white_frames;
  bool fade_in = false;   // from black over the first 0.5 s
  bool fade_out = false;  // to black over the last 0.5 s
  bool black = false;     // the shot is black (the held black of a fade)
  // The fades, and a held `black`, are through white instead: an editor's
  // dip to white.
  bool through_white = false;
  // Seconds of cross-dissolve from the shot before (0: a hard cut); the
  // shots overlap by as much.
  double dissolve = 0;
  double roll_degrees = 6;
  double knock_at = 0;
  int knock_pixels = 0;
  std::optional<ShotCrossing> crossing;
  // Seeded temporal noise of this strength (0: a clean picture).
  int noise = 0;
  // Motion blur: each frame the mean of this many frames of the camera's
  // move (a shutter open over them; 0 or 1: a sharp picture).
  int blur_frames = 0;
};

// Still pictures to film: the photographs the dependency cache holds
// (scripts/setup.sh fetches them) or, without them, test patterns rendered
// once into `dir`. The log names which.
std::vector<std::filesystem::path> still_pictures(const std::filesystem::path& dir);

// The shots concatenated into one clip (hard cuts at the joins); shots are
// cut from each picture scaled to cover the frame with room to move.
void make_camera_clip(const std::filesystem::path& out, const std::vector<CameraShot>& shots,
                      const ClipFormat& format = {});

// Each join's time: a hard cut's frame, the middle of a dissolve.
std::vector<double> cut_times(const std::vector<CameraShot>& shots);
// Where each shot after the first starts on the clip's time line (a
// dissolve's start).
std::vector<double> join_starts(const std::vector<CameraShot>& shots);

// The i-th picture, from the first again when there are fewer.
const std::filesystem::path& pick(const std::vector<std::filesystem::path>& pictures, std::size_t i);
// A shot of one picture, `seconds` long, the camera fixed or moving.
CameraShot filmed(const std::filesystem::path& picture, double seconds, CameraMove move = CameraMove::kFixed);
// Shots panning at `speeds` (widths a second, 0 for a fixed view), each
// joined to the one before by a dissolve of `dissolve` seconds through
// which both shots' cameras carry on, and alone for 3 s between them.
std::vector<CameraShot> dissolving_pans_at(const std::vector<std::filesystem::path>& pictures,
                                           std::span<const double> speeds, double dissolve = 1);

// A run of a clip and what its prescan worked from.
struct RunWithDetail {
  StoredRun run;
  PrescanDetail detail;
};
// The shots made into `name`.mp4 in the harness's clip folder, ingested,
// and the prescan's detail read; the first error on the way.
Result<RunWithDetail> run_camera_clip(PipelineHarness& harness, const std::string& name,
                                      const std::vector<CameraShot>& shots, const ClipFormat& format);

// Times as "[1.00, 2.50]", for the logs and failure messages.
std::string times_text(const std::vector<double>& times);

// Expects every true change in `truth` found by the prescan and stored as a
// boundary within `tolerance`, nothing else found or stored, and no Moment
// across a true change; the counts go to standard error under `label`.
void expect_changes_found_and_stored(std::string_view label, const std::vector<double>& truth,
                                     const StoredRun& run, const PrescanDetail& detail, double tolerance);

// Where a change of shot's one boundary may stand, in clip seconds.
struct ShotChange {
  double from = 0;
  double to = 0;
};
// Changes as "[2.90-3.10, 5.40-7.10]".
std::string changes_text(const std::vector<ShotChange>& changes);

}  // namespace zarvo::engine::ground_truth
