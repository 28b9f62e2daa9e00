// The moment prescan run: provisional visual moments of a video found long
// before full visual analysis. It reads the ready proxy's duration, finds
// its shot cuts (decided on the stream read's decoded pictures, see
// compressed_cuts.h), samples and scores frames on a grid (taken from the
// pictures of the same read) and around the cuts, clusters
// the scores into candidates, builds the moment atlas, routes the video and
// stores all of it in the job context; then it lets the static rare-event
// pipeline run. Failing steps degrade the result; only a missing proxy (or a
// cancelled job) fails the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "concurrency/cancel_token.h"
#include "ingestion/prescan/compressed_cuts.h"
#include "ingestion/prescan/prescan_frame_pass.h"
#include "ingestion/scene_map/scene_map_indexing_profile.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/scheduler/frame_cache.h"
#include "records/ingestion_options.h"
#include "records/run_records.h"
#include "records/scene_map_records.h"

namespace zarvo::ingestion::prescan {

inline constexpr const char* kMomentPrescanLogTarget = "app_lib::ingestion::runtime::optimized_pipeline";
inline constexpr const char* kMomentPrescanSwitch = "ZARVO_ENABLE_MOMENT_PRESCAN";

// The job's visual prefilter profile: keep interval (also the prescan's
// sampling interval), duplicate threshold and low-variance flag.
struct PrescanPrefilterProfile {
  double chunk_seconds = 2;
  double similarity_threshold = scene_map::kDedupeSimilarity;
  bool skip_low_variance = false;
};

// What the run reaches outside this module. The composition fills the first
// two; the others default to the real media tools and hardware profile.
struct MomentPrescanServices {
  // The prefilter profile for (the metadata's file size if known, the proxy
  // path, the job's bench overrides): the visual pipeline's source-size and
  // profile resolution. Required.
  std::function<PrescanPrefilterProfile(std::optional<std::uint64_t> known_size,
                                        const std::string& proxy_path,
                                        const std::optional<records::VisualSearchBenchOverrides>&)>
      prefilter_profile;
  // The static rare-event pipeline; when empty, the job context's node seam
  // of the same name is used.
  std::function<Status(scheduler::IngestionContext&, const records::IngestionOptions&,
                       const std::string& proxy_path, double duration_seconds,
                       const records::SceneMapRouteDiagnostics&)>
      rare_event_pipeline;
  std::function<Result<std::string>(std::string_view video_path, double seconds)> extract_frame;
  // Frames for many points from one decode pass; what it leaves out goes to
  // extract_frame point by point. The default (run_prescan_frame_pass) is
  // filled in only when extract_frame is left to its default too: a caller
  // that scripts the one-point extraction scripts where every frame comes
  // from. Where it is set, the sample grid's frames are taken from the
  // stream read's own pictures (through the observer below), and the pass
  // only serves what that read left when that is more than a few points.
  std::function<Status(std::string_view video_path, const std::vector<double>& points,
                       const PrescanFrameSink& sink, const concurrency::CancelToken& cancel)>
      frame_pass;
  // Frames for the few points the grid's frames leave (those around the
  // cuts, mostly), where a pass over the whole proxy is not worth it; what it
  // leaves goes to extract_frame too. Filled in with frame_pass's default
  // (decode_few_prescan_frames), under the same rule.
  std::function<Status(std::string_view video_path, const std::vector<double>& points,
                       const PrescanFrameSink& sink, const concurrency::CancelToken& cancel)>
      few_points;
  // The compressed stream read (media::read_compressed_stream with grids),
  // handing its decoded pictures to the observer when one is given (it may
  // be null). A read that ignores the observer leaves every frame to the
  // collection.
  std::function<Result<media::CompressedStreamProbe>(std::string_view video_path,
                                                     media::DecodedPictureObserver* observer)>
      probe;
  std::function<Result<std::string>(std::string_view video_path, const std::vector<std::string>& args)>
      ffprobe;
  // Extraction concurrency is this clamped to 2..4; 0 takes the detected
  // hardware profile's maximum parallel jobs.
  std::uint64_t max_parallel_jobs = 0;
  // How often a long wait moves the status.
  std::chrono::milliseconds status_tick{5000};
};

// Fills the defaults: the media tools, the detected hardware profile.
MomentPrescanServices with_default_tools(MomentPrescanServices services);

// ZARVO_ENABLE_MOMENT_PRESCAN trimmed and lower-cased: "0", "no", "off" and
// "false" disable; anything else (unset, not Unicode) enables.
bool moment_prescan_enabled();

Status run_moment_prescan_inner(scheduler::IngestionContext& context,
                                const records::IngestionOptions& options,
                                const MomentPrescanServices& services);

// The body of the "Moment Prescan" node for the context's node seams.
std::function<Status(scheduler::IngestionContext&, const records::IngestionOptions&, const std::string&)>
make_moment_prescan_node_body(MomentPrescanServices services);

// One collected frame: time and shared JPEG bytes.
using PrescanFrame = std::pair<double, scheduler::SharedFrame>;

// What a collection gathered: the frames by time, and the points that could
// not be had (how many, and the most recent failure's text).
struct PrescanFrameCollection {
  std::vector<PrescanFrame> frames;
  std::size_t failed_points = 0;
  std::optional<std::string> last_error;
};

// Frames for the sample points: from the job's frame cache, else from the
// frame pass over the proxy, else extracted one by one (at most 2..4 at
// once); each new frame is added to the cache and reported as it comes. A
// point that cannot be had is skipped and counted, the others are kept; an
// extraction failure that every other would repeat (no usable ffmpeg, a
// path the tools cannot take, a proxy that is gone) starts no further
// extraction. A cancelled job starts no further work and fails with
// "Canceled by user".
Result<PrescanFrameCollection> collect_prescan_frames(scheduler::IngestionContext& context,
                                                      const std::string& proxy_path,
                                                      const std::vector<double>& sample_points,
                                                      const MomentPrescanServices& services);

}  // namespace zarvo::ingestion::prescan
