// The shape of one video's ingestion graph: which nodes a run pushes, in
// which order, with which dependencies and announcement, decided from the
// run's options alone so the rules can be read and tested as a table.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ingestion/scheduler/task.h"
#include "records/ingestion_options.h"

namespace zarvo::ingestion::jobs {

// The three switches a run derives once its preparation is done.
struct GraphSwitches {
  bool visual_analysis = false;
  bool needs_proxy = false;
  bool staged_visual_search = false;
};

// `has_derived_visual_frames`: the run holds a derived package with visual
// frames for the "visualSearch" task.
GraphSwitches derive_graph_switches(const records::IngestionOptions& options,
                                    bool has_derived_visual_frames);

// Every kind of node the graph may hold; kAnnouncement pushes nothing.
enum class GraphNodeKind : std::uint8_t {
  kAnnouncement,
  kMetadata,
  kProxy,
  kMomentPrescan,
  kRareEvents,
  kThumbnail,
  kTranscription,
  kDerivedVisualSearch,
  kOptimizedPipeline,
  kSmartChapters,
  kChapterProcessing,
  kTitles,
  kSummary,
  kSceneSignals,
  kObjectEnrichment,
  kIndexing,
};

struct PlannedNode {
  GraphNodeKind kind = GraphNodeKind::kAnnouncement;
  std::string name;  // empty for announcements
  std::vector<std::string> dependencies;
  // Given at the push for step nodes; task nodes declare their own.
  scheduler::TaskRequirements requirements{};
  std::string message;  // reported in "preprocessing" before any node runs
  std::uint8_t progress = 0;
};

// The nodes of a run in push order, the opening and closing announcements
// included.
std::vector<PlannedNode> plan_ingestion_graph(const records::IngestionOptions& options,
                                              const GraphSwitches& switches);

// The dependency list of the "Indexing" node.
std::vector<std::string> build_indexing_dependencies_for_run(
    const records::IngestionOptions& options, bool visual_analysis, bool staged_visual_search);

// Any analysis option on, or static rare events: the run adds an "Indexing"
// node, resets earlier analysis, and finalizing promotes the video.
bool is_searchable_run(const records::IngestionOptions& options);

// The node names whose checkpoints a forced rerun deletes.
std::set<std::string> rerun_step_set(const records::IngestionOptions& options);

}  // namespace zarvo::ingestion::jobs
