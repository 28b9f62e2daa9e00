/*
 * Picks scenes long enough to tag, gets one picture for each through the run's frame cache, sends
 * it with the scene's old description to the vision engine and merges the parsed labels into the
 * shared scene list. The list's lock is held only to copy targets out and to write one scene's
 * result, not during decoding or model calls, so a target carries copies and an index that is
 * checked again before writing. A frame, reply or parse that fails skips its target. Jobs gathered
 * along the way replace the run's object enrichment jobs at the end.
 */
#include "ingestion/steps/scene_signals_step.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/console.h"
#include "base/debug_text.h"
#include "base/log.h"
#include "base/unicode.h"
#include "ingestion/steps/object_enrichment_helpers.h"
#include "runtime/metrics.h"

namespace zarvo::ingestion::steps {
namespace {

constexpr std::string_view kLogTarget = "app_lib::ingestion::runtime::steps";
constexpr std::string_view kMetricStep = "scene_signals";
constexpr std::string_view kPhase = "vision";
constexpr std::string_view kProgressMessage = "Extracting scene signals...";

constexpr std::string_view kPromptFormat = R"(
Return strict JSON only:
{
  "emotions": ["calm", "uncertain"],
  "gestures": ["pointing"],
  "topics": ["climate"],
  "visuals": ["close-up", "indoor"],
  "objects": [{
    "label": "microphone",
    "confidence": 0.92,
    "track_id": "optional-stable-id",
    "start_time": 0.0,
    "end_time": 0.0,
    "normalized_box": [0.12, 0.2, 0.35, 0.8],
    "attributes": ["black", "standing"],
    "detector": "grounding_dino",
    "prompt_text": "microphone"
  }]
}
Rules:
- Use short lowercase labels.
- 0 to 3 labels per array.
- Include objects only when they are visually salient.
- Use normalized_box coordinates between 0 and 1 when available.
- No markdown, no prose, no extra fields.)";

// What the later loops need from a scene, copied so they can work without the lock. `index` is the
// position in the full scene list, not among the qualifying scenes. `frame_time` is the scene's
// midpoint in seconds and also the key of its frame in the cache.
struct Target {
  std::size_t index = 0;
  double frame_time = 0;
  std::optional<std::string> description;
};

// The kind is part of the compared text, so one label under two kinds stays two tags: "indoor" as
// topic and as visual gives "topic:indoor" and "visual:indoor".
void append_tags(std::vector<std::string>& out, std::string_view kind,
                 const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    std::string tag = fmt::format("{}:{}", kind, label);
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  }
}

// Whole percent of the targets done, truncated and kept below completion.
std::int32_t group_progress(std::size_t done, std::size_t count) {
  // `count` must not be zero; `process` returns early when it has no targets. With 10 targets the
  // groups end at 4, 8 and 10, which gives 40, 80 and 100, the last lowered to 99.
  const double percent = static_cast<double>(done) / static_cast<double>(count) * 100.0;
  const double bounded = std::clamp(std::trunc(percent), 0.0,
                                    static_cast<double>(std::numeric_limits<std::int32_t>::max()));
  return std::min<std::int32_t>(static_cast<std::int32_t>(bounded), 99);
}

}  // namespace

std::string scene_signal_vision_prompt(const std::optional<std::string>& description) {
  // A missing description and one that trims to nothing take the same fallback sentence, so the
  // context line is not left blank.
  std::string_view context = description ? base::trim(*description) : std::string_view();
  if (context.empty()) context = "No prior description.";
  // The JSON sample is passed as an argument because its braces would be read as replacement
  // fields inside the format string.
  return fmt::format(
      "Analyze this video frame and infer high-signal semantic tags for retrieval.\n"
      "Prior scene context: {}\n{}",
      context, kPromptFormat);
}

llm::VisionRequestOptions scene_signal_request_options() {
  llm::VisionRequestOptions options;
  options.max_tokens = 320;
  options.temperature = 0.1f;
  options.top_p = 0.9f;
  options.max_image_side = 384;
  return options;
}

std::vector<std::string> scene_signal_tags(const SceneSignalOutput& signals) {
  std::vector<std::string> tags;
  append_tags(tags, "emotion", signals.emotions);
  append_tags(tags, "gesture", signals.gestures);
  append_tags(tags, "topic", signals.topics);
  append_tags(tags, "visual", signals.visuals);
  return tags;
}

std::vector<std::string> merge_scene_tags(const std::optional<std::vector<std::string>>& current,
                                          const std::vector<std::string>& tags) {
  std::vector<std::string> merged = current.value_or(std::vector<std::string>{});
  for (const std::string& tag : tags) {
    // Searching `merged` instead of `current` also drops repeats within `tags` itself.
    if (std::find(merged.begin(), merged.end(), tag) == merged.end()) merged.push_back(tag);
  }
  return merged;
}

std::optional<std::string> merge_scene_description_with_signals(
    const std::optional<std::string>& description, const std::vector<std::string>& tags) {
  if (tags.empty()) return description;
  std::string_view text = description ? std::string_view(*description) : std::string_view();
  // Everything from the first marker on is dropped: "A man speaks.\n\nScene signals:
  // topic:climate" is cut to "A man speaks." before the new list is appended.
  if (std::size_t marker = text.find(kSceneSignalsMarker); marker != std::string_view::npos) {
    text = text.substr(0, marker);
  }
  text = base::trim(text);
  std::string joined;
  for (const std::string& tag : tags) {
    if (!joined.empty()) joined += ", ";
    joined += tag;
  }
  if (text.empty()) return "Scene signals: " + joined;
  return fmt::format("{}{} {}", text, kSceneSignalsMarker, joined);
}

std::vector<std::size_t> scene_signal_target_positions(std::size_t count) {
  std::vector<std::size_t> positions;
  if (count <= kSceneSignalMaxTargets) {
    for (std::size_t i = 0; i < count; ++i) positions.push_back(i);
    return positions;
  }
  // The step is above 1 here, so the floored positions rise strictly and none repeats, and the
  // last stays below `count`. With 30 scenes the step is 1.25 and the positions run 0, 1, 2, 3, 5
  // up to 28.
  const double step = static_cast<double>(count) / static_cast<double>(kSceneSignalMaxTargets);
  for (std::size_t k = 0; k < kSceneSignalMaxTargets; ++k) {
    positions.push_back(static_cast<std::size_t>(std::floor(static_cast<double>(k) * step)));
  }
  return positions;
}

Status SceneSignalExtractionStep::process(scheduler::IngestionContext& context) const {
  if (!enabled_) return ok();
  records::IngestionOutputs& outputs = *context.outputs;
  if (outputs.scenes.lock().value.empty()) return ok();

  const auto started = std::chrono::steady_clock::now();
  context.emit_progress(kPhase, kProgressMessage, 0);

  std::vector<Target> targets;
  {
    // This lock ends with the block, before the slow frame and model work starts.
    auto scenes = outputs.scenes.lock();
    std::vector<Target> qualifying;
    for (std::size_t i = 0; i < scenes.value.size(); ++i) {
      const records::Scene& scene = scenes.value[i];
      // A scene of exactly the minimum length still qualifies.
      if (scene.end_time - scene.start_time < kSceneSignalMinSceneSeconds) continue;
      qualifying.push_back({i, (scene.start_time + scene.end_time) * 0.5, scene.vision_description});
    }
    for (std::size_t position : scene_signal_target_positions(qualifying.size())) {
      // Moving out of `qualifying` relies on each position occurring only once.
      targets.push_back(std::move(qualifying[position]));
    }
  }
  // Scenes exist but none is long enough, so jobs already in the outputs are cleared. The two
  // returns at the top leave them as they are.
  if (targets.empty()) {
    outputs.object_enrichment_jobs.lock().value.clear();
    return ok();
  }

  auto extract_one = [&](double seconds) -> Result<std::string> {
    return services_.extract_frame ? services_.extract_frame(context.video_path, seconds)
                                   : media::extract_frame_bytes(context.video_path, seconds);
  };

  // Frames earlier nodes cached are reused; the rest come in one batch,
  // or one by one when the batch stops short.
  std::vector<double> missing;
  for (const Target& target : targets) {
    if (!context.frame_cache.contains(target.frame_time)) missing.push_back(target.frame_time);
  }
  if (!missing.empty()) {
    // Each frame enters the cache as it is delivered and the consumer reports success, so it does
    // not itself stop the batch.
    const media::FrameConsumer into_cache = [&](double seconds, std::string bytes) -> Status {
      context.frame_cache.insert(seconds, std::move(bytes));
      return ok();
    };
    const Status batch = services_.extract_frames_batch
                             ? services_.extract_frames_batch(context.video_path, missing, into_cache)
                             : media::extract_frames_batch_streaming(context.video_path, missing, into_cache);
    // The fallback goes through the whole `missing` list in rising time order, including times the
    // batch may already have delivered. A time that fails here gets one more try in the loop
    // below.
    if (!batch) {
      std::sort(missing.begin(), missing.end());
      for (double seconds : missing) {
        if (Result<std::string> frame = extract_one(seconds)) {
          context.frame_cache.insert(seconds, std::move(*frame));
        }
      }
    }
  }

  const llm::VisionRequestOptions options = scene_signal_request_options();
  std::vector<records::ObjectEnrichmentJob> jobs;
  // Groups only set how often progress is reported; the targets inside a group still run one after
  // another.
  for (std::size_t group = 0; group < targets.size(); group += kSceneSignalGroupSize) {
    const std::size_t group_end = std::min(group + kSceneSignalGroupSize, targets.size());
    for (std::size_t t = group; t < group_end; ++t) {
      const Target& target = targets[t];
      scheduler::SharedFrame frame = context.frame_cache.get(target.frame_time);
      if (!frame) {
        Result<std::string> extracted = extract_one(target.frame_time);
        if (!extracted) continue;
        context.frame_cache.insert(target.frame_time, std::move(*extracted));
        frame = context.frame_cache.get(target.frame_time);
        if (!frame) continue;
      }

      std::vector<std::vector<std::uint8_t>> images;
      // The engine takes its images by move, while the cached frame is shared, so the bytes are
      // copied and the cache entry stays intact.
      images.emplace_back(frame->begin(), frame->end());
      // A missing engine is turned into an error result so that it takes the same log-and-skip
      // path as a failed request.
      Result<std::vector<std::string>> reply =
          services_.vision
              ? services_.vision->describe_images_from_memory(
                    std::move(images), scene_signal_vision_prompt(target.description), options)
              : Result<std::vector<std::string>>(
                    make_error("no vision engine in this program", ErrorKind::kUnavailable));
      if (!reply) {
        ZARVO_ERROR(kLogTarget, "Scene signal extraction failed at {:.1f}s: {}", target.frame_time,
                    reply.error().message());
        continue;
      }
      if (reply->empty()) continue;
      // One image was sent, so only the first text of the reply is parsed.
      std::optional<SceneSignalOutput> signals =
          parse_structured_scene_signal_output(reply->front(), target.frame_time);
      if (!signals) continue;

      const std::vector<std::string> tags = scene_signal_tags(*signals);
      if (!tags.empty()) {
        auto scenes = outputs.scenes.lock();
        // The list may have shrunk since the targets were taken.
        if (target.index < scenes.value.size()) {
          records::Scene& scene = scenes.value[target.index];
          scene.tags = merge_scene_tags(scene.tags, tags);
          // The merge starts from the description as it stands now, not from the target's copy, so
          // a change made during the model call is kept.
          scene.vision_description = merge_scene_description_with_signals(scene.vision_description, tags);
        }
      }
      // Runs even when the reply gave no tags, since objects alone can make a job. The job gets
      // the description copied before this step added its signals line. The objects are moved out
      // last, after the tags were built from `signals`.
      if (std::optional<records::ObjectEnrichmentJob> job = build_object_enrichment_job(
              target.index, target.description, std::move(signals->objects), target.frame_time)) {
        jobs.push_back(std::move(*job));
      }
      context.emit_log(kPhase, fmt::format("Extracted scene signals at {:.1f}s", target.frame_time));
    }
    context.emit_progress(kPhase, kProgressMessage, group_progress(group_end, targets.size()));
  }
  context.emit_progress(kPhase, "Scene signals complete", 99);
  // Replaces the whole list even when `jobs` is empty, so jobs of an earlier run do not outlive a
  // finished one.
  outputs.object_enrichment_jobs.replace(std::move(jobs));

  const auto elapsed = std::chrono::steady_clock::now() - started;
  base::print_console_line(
      fmt::format("[SceneSignals] Step completed in {}", base::debug_duration(elapsed)));
  runtime::record_ingestion_step_duration(kMetricStep, elapsed);
  runtime::increment_ingestion_step(kMetricStep, "completed");
  return ok();
}

}  // namespace zarvo::ingestion::steps
