// The graph-node contract of one video's ingestion: a fixed name, the names
// it waits for, a resource request and one body run on the job's context.
// The scheduler only sees nodes through IngestionTask; the node types of the
// job graph are below.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "records/ingestion_options.h"
#include "runtime/hardware_profile.h"
#include "runtime/resource_manager.h"

namespace zarvo::ingestion::scheduler {

class IngestionContext;

// GPU slots, CPU slots and video memory in MB; 0 asks for none.
using TaskRequirements = runtime::ResourceRequirements;

// "cpu_slots={}, gpu_slots={}, vram_mb={}".
std::string format_resource_set(const TaskRequirements& requirements);

// Caps a request to the machine: at least 1 GPU slot, CPU slots between 1
// and the profile's parallel jobs, video memory up to the profile's model
// memory (at least 1024 MB). The second form uses the detected profile.
TaskRequirements clamp_requirements(const TaskRequirements& requested,
                                    const runtime::HardwareProfile& profile);
TaskRequirements clamp_requirements(const TaskRequirements& requested);

// Node names of the job graph, exactly as dependency lists spell them.
namespace node_names {
inline constexpr const char* kMetadata = "Metadata";
inline constexpr const char* kProxy = "Proxy";
inline constexpr const char* kMomentPrescan = "Moment Prescan";
inline constexpr const char* kRareEvents = "Rare Events";
inline constexpr const char* kThumbnail = "Thumbnail";
inline constexpr const char* kTranscription = "Transcription";
inline constexpr const char* kDerivedVisualSearch = "DerivedVisualSearch";
inline constexpr const char* kOptimizedPipeline = "OptimizedPipeline";
inline constexpr const char* kSmartChapters = "Smart Chapters";
inline constexpr const char* kChapterProcessing = "Chapter Processing";
inline constexpr const char* kTitles = "Titles";
inline constexpr const char* kSummary = "Summary";
inline constexpr const char* kSceneSignals = "Scene Signals";
inline constexpr const char* kObjectEnrichment = "Object Enrichment";
inline constexpr const char* kIndexing = "Indexing";
}  // namespace node_names

// Shared between threads once pushed, and never changed: the state of a run
// lives in the context.
class IngestionTask {
 public:
  virtual ~IngestionTask() = default;
  virtual std::string name() const = 0;
  // A fresh list on each call.
  virtual std::vector<std::string> dependencies() const = 0;
  virtual TaskRequirements requirements() const = 0;
  // Runs once per graph run on a pool thread. An exception counts as the
  // node's failure.
  virtual Status execute(IngestionContext& context) const = 0;
};

using SharedTask = std::shared_ptr<const IngestionTask>;

// One analysis step of the later step modules: a fixed node name and one
// operation on the job's context.
class IngestionStep {
 public:
  virtual ~IngestionStep() = default;
  virtual std::string node_name() const = 0;
  virtual Status process(IngestionContext& context) const = 0;
};

// A step with the dependencies and requirements given when pushed (no clamp).
class StepTask final : public IngestionTask {
 public:
  StepTask(std::shared_ptr<const IngestionStep> step, std::vector<std::string> dependencies,
           TaskRequirements requirements)
      : step_(std::move(step)), dependencies_(std::move(dependencies)), requirements_(requirements) {}
  std::string name() const override { return step_->node_name(); }
  std::vector<std::string> dependencies() const override { return dependencies_; }
  TaskRequirements requirements() const override { return requirements_; }
  Status execute(IngestionContext& context) const override;

 private:
  std::shared_ptr<const IngestionStep> step_;
  std::vector<std::string> dependencies_;
  TaskRequirements requirements_;
};

// A step that needs the chat model: makes it ready, then runs the step.
class LlmTask final : public IngestionTask {
 public:
  LlmTask(std::shared_ptr<const IngestionStep> step, std::vector<std::string> dependencies)
      : step_(std::move(step)), dependencies_(std::move(dependencies)) {}
  std::string name() const override { return step_->node_name(); }
  std::vector<std::string> dependencies() const override { return dependencies_; }
  TaskRequirements requirements() const override;  // clamp of 1, 2, 2048
  Status execute(IngestionContext& context) const override;

 private:
  std::shared_ptr<const IngestionStep> step_;
  std::vector<std::string> dependencies_;
};

// Produces or reuses the proxy video; always after "Metadata".
class ProxyTask final : public IngestionTask {
 public:
  explicit ProxyTask(std::string video_id) : video_id_(std::move(video_id)) {}
  std::string name() const override { return node_names::kProxy; }
  std::vector<std::string> dependencies() const override { return {node_names::kMetadata}; }
  TaskRequirements requirements() const override { return {0, 4, 0}; }
  Status execute(IngestionContext& context) const override;

 private:
  std::string video_id_;
};

// The nodes below keep the options and video id their bodies hand on.
class MomentPrescanTask final : public IngestionTask {
 public:
  MomentPrescanTask(records::IngestionOptions options, std::string video_id,
                    std::vector<std::string> dependencies)
      : options_(std::move(options)), video_id_(std::move(video_id)),
        dependencies_(std::move(dependencies)) {}
  std::string name() const override { return node_names::kMomentPrescan; }
  std::vector<std::string> dependencies() const override { return dependencies_; }
  TaskRequirements requirements() const override { return {0, 1, 0}; }
  Status execute(IngestionContext& context) const override;

 private:
  records::IngestionOptions options_;
  std::string video_id_;
  std::vector<std::string> dependencies_;
};

class RareEventScanTask final : public IngestionTask {
 public:
  RareEventScanTask(records::IngestionOptions options, std::string video_id,
                    std::vector<std::string> dependencies)
      : options_(std::move(options)), video_id_(std::move(video_id)),
        dependencies_(std::move(dependencies)) {}
  std::string name() const override { return node_names::kRareEvents; }
  std::vector<std::string> dependencies() const override { return dependencies_; }
  TaskRequirements requirements() const override { return {0, 2, 0}; }
  Status execute(IngestionContext& context) const override;

 private:
  records::IngestionOptions options_;
  std::string video_id_;
  std::vector<std::string> dependencies_;
};

class OptimizedPipelineTask final : public IngestionTask {
 public:
  OptimizedPipelineTask(records::IngestionOptions options, std::string video_id,
                        std::vector<std::string> dependencies)
      : options_(std::move(options)), video_id_(std::move(video_id)),
        dependencies_(std::move(dependencies)) {}
  std::string name() const override { return node_names::kOptimizedPipeline; }
  std::vector<std::string> dependencies() const override { return dependencies_; }
  TaskRequirements requirements() const override;  // clamp of 1, 4, the options' memory
  Status execute(IngestionContext& context) const override;

 private:
  records::IngestionOptions options_;
  std::string video_id_;
  std::vector<std::string> dependencies_;
};

// The video memory the visual pipeline asks for before the clamp: 2800 MB,
// less the vision-language (2000) and image-text (800) models when off, plus
// 500 each for scene and face detection.
std::uint32_t optimized_pipeline_vram_mb(const records::IngestionOptions& options);

class TranscriptionTask final : public IngestionTask {
 public:
  TranscriptionTask(std::optional<records::TimeRange> time_range,
                    std::vector<std::string> dependencies, bool enabled, bool analyze_from_proxy)
      : time_range_(std::move(time_range)), dependencies_(std::move(dependencies)),
        enabled_(enabled), analyze_from_proxy_(analyze_from_proxy) {}
  std::string name() const override { return node_names::kTranscription; }
  std::vector<std::string> dependencies() const override { return dependencies_; }
  TaskRequirements requirements() const override;  // clamp of 1, 2, 2000
  Status execute(IngestionContext& context) const override;

 private:
  std::optional<records::TimeRange> time_range_;
  std::vector<std::string> dependencies_;
  bool enabled_;
  bool analyze_from_proxy_;
};

class DerivedVisualSearchTask final : public IngestionTask {
 public:
  explicit DerivedVisualSearchTask(std::vector<std::string> dependencies)
      : dependencies_(std::move(dependencies)) {}
  std::string name() const override { return node_names::kDerivedVisualSearch; }
  std::vector<std::string> dependencies() const override { return dependencies_; }
  TaskRequirements requirements() const override;  // clamp of 1, 2, 800
  Status execute(IngestionContext& context) const override;

 private:
  std::vector<std::string> dependencies_;
};

class ObjectEnrichmentTask final : public IngestionTask {
 public:
  explicit ObjectEnrichmentTask(std::vector<std::string> dependencies)
      : dependencies_(std::move(dependencies)) {}
  std::string name() const override { return node_names::kObjectEnrichment; }
  std::vector<std::string> dependencies() const override { return dependencies_; }
  TaskRequirements requirements() const override;  // clamp of 1, 2, 2000
  Status execute(IngestionContext& context) const override;

 private:
  std::vector<std::string> dependencies_;
};

}  // namespace zarvo::ingestion::scheduler
