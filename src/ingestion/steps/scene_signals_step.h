// The "Scene Signals" step: shows the vision model the middle frame of up to
// 24 scenes of at least a second, asks for retrieval tags (emotions,
// gestures, topics, visual traits) and salient objects as strict JSON, adds
// the tags to each scene, rewrites its description to end in one
// "Scene signals:" line, and queues an object enrichment job for each scene
// whose reply named objects. It fills the job's frame cache first (missing
// frames in one batch) and never fails: a problem with a scene skips it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/scheduler/task.h"
#include "ingestion/steps/object_enrichment_task.h"
#include "ingestion/steps/vision_reply_parser.h"
#include "llm/vision_engine.h"
#include "media/frame_extract.h"

namespace zarvo::ingestion::steps {

inline constexpr std::size_t kSceneSignalMaxTargets = 24;
inline constexpr double kSceneSignalMinSceneSeconds = 1.0;
inline constexpr std::size_t kSceneSignalGroupSize = 4;
inline constexpr std::string_view kSceneSignalsMarker = "\n\nScene signals:";

struct SceneSignalServices {
  // The vision engine seam shared with object enrichment.
  std::shared_ptr<ObjectEnrichmentVision> vision;
  // Frames for many times into a consumer; empty means
  // media::extract_frames_batch_streaming.
  std::function<Status(std::string_view video_path, const std::vector<double>& seconds,
                       const media::FrameConsumer& consumer)>
      extract_frames_batch;
  // One JPEG frame; empty means media::extract_frame_bytes.
  std::function<Result<std::string>(std::string_view video_path, double seconds)> extract_frame;
};

// The request for one scene frame, with the scene's prior description as
// context and the strict JSON answer format.
std::string scene_signal_vision_prompt(const std::optional<std::string>& description);
// 320 new tokens, temperature 0.1, top-p 0.9, longer side at most 384 pixels.
llm::VisionRequestOptions scene_signal_request_options();

// "emotion:", "gesture:", "topic:" and "visual:" tags in that order, each
// text once; objects give none.
std::vector<std::string> scene_signal_tags(const SceneSignalOutput& signals);
// The current tags (duplicates kept) followed by the new ones not yet there.
std::vector<std::string> merge_scene_tags(const std::optional<std::vector<std::string>>& current,
                                          const std::vector<std::string>& tags);
// The description with its trailing signals line replaced by one listing
// `tags`; unchanged when there are no tags.
std::optional<std::string> merge_scene_description_with_signals(
    const std::optional<std::string>& description, const std::vector<std::string>& tags);

// Positions of the targets sent when `count` qualify: all of them up to 24,
// else 24 spread evenly (floor(k * count / 24)).
std::vector<std::size_t> scene_signal_target_positions(std::size_t count);

class SceneSignalExtractionStep final : public scheduler::IngestionStep {
 public:
  SceneSignalExtractionStep(SceneSignalServices services, bool enabled)
      : services_(std::move(services)), enabled_(enabled) {}

  std::string node_name() const override { return scheduler::node_names::kSceneSignals; }
  Status process(scheduler::IngestionContext& context) const override;

 private:
  SceneSignalServices services_;
  bool enabled_;
};

}  // namespace zarvo::ingestion::steps
