/*
 * Turns a run's ingestion options into a graph plan: which nodes exist, what each waits for, and
 * the queued message and progress it reports. The switches are derived first, from the options and
 * whether derived visual frames already exist, and the planner then reads both the options and
 * those switches. They must come from the same options, because dependencies are plain names and
 * some are added on the strength of a switch set elsewhere. Nothing here runs a step or keeps
 * state; each function computes its result from its arguments alone.
 */
#include "ingestion/jobs/pipeline_dag.h"

#include <utility>

namespace zarvo::ingestion::jobs {
namespace names = scheduler::node_names;

namespace {

bool any_visual_option(const records::IngestionOptions& o) {
  return o.scene_detection || o.scene_description || o.face_detection;
}

bool static_rare_events(const records::IngestionOptions& o) {
  return o.rare_event_mode == records::RareEventMode::kStaticExperimental;
}

}  // namespace

// Visual analysis and staged visual search never both come out true. With siglip as the only
// visual work, existing frames give visual_analysis=false and staged_visual_search=true; without
// frames it is the reverse. Any scene or face option forces the full analysis, whether or not
// frames exist.
GraphSwitches derive_graph_switches(const records::IngestionOptions& options,
                                    bool has_derived_visual_frames) {
  GraphSwitches s;
  if (any_visual_option(options)) {
    s.visual_analysis = true;
  } else if (options.siglip) {
    s.visual_analysis = !has_derived_visual_frames;
  }
  // Visual analysis forces a proxy even when use_proxy is off, since the prescan and analysis
  // nodes name the proxy node as a dependency.
  s.needs_proxy = options.use_proxy || s.visual_analysis;
  s.staged_visual_search =
      options.siglip && !any_visual_option(options) && has_derived_visual_frames;
  return s;
}

// With all of these off, the plan holds just metadata and thumbnail, plus the proxy if use_proxy
// is set, and no indexing node.
bool is_searchable_run(const records::IngestionOptions& o) {
  return o.transcription || o.scene_detection || o.chapters || o.scene_description || o.siglip ||
         o.audio_search || o.face_detection || static_rare_events(o);
}

// Each name pushed here must be planned under the same condition in plan_ingestion_graph, or
// indexing would wait on a node that isn't in the graph. Transcription plus scene detection, for
// example, gives metadata, summary, optimized pipeline and transcription.
std::vector<std::string> build_indexing_dependencies_for_run(
    const records::IngestionOptions& options, bool visual_analysis, bool staged_visual_search) {
  std::vector<std::string> deps = {names::kMetadata};
  if (options.transcription) deps.push_back(names::kSummary);
  if (options.scene_description) {
    deps.push_back(names::kTitles);
    if (visual_analysis) {
      deps.push_back(names::kSceneSignals);
      deps.push_back(names::kObjectEnrichment);
    }
  }
  if (visual_analysis) deps.push_back(names::kOptimizedPipeline);
  if (staged_visual_search) deps.push_back(names::kDerivedVisualSearch);
  if (!visual_analysis && static_rare_events(options)) deps.push_back(names::kRareEvents);
  if (options.transcription) deps.push_back(names::kTranscription);
  return deps;
}

std::vector<PlannedNode> plan_ingestion_graph(const records::IngestionOptions& o,
                                              const GraphSwitches& s) {
  using K = GraphNodeKind;
  std::vector<PlannedNode> plan;
  auto add = [&](K kind, std::string name, std::vector<std::string> deps,
                 scheduler::TaskRequirements req, std::string message, std::uint8_t progress) {
    plan.push_back(PlannedNode{kind, std::move(name), std::move(deps), req, std::move(message),
                               progress});
  };
  // Announcements have no name or dependencies; they only carry a message and a progress value.
  plan.push_back(PlannedNode{K::kAnnouncement, "", {}, {}, "Initializing pipeline...", 0});
  add(K::kMetadata, names::kMetadata, {}, {0, 1, 0}, "Queued metadata extraction...", 1);
  if (s.needs_proxy) {
    add(K::kProxy, names::kProxy, {names::kMetadata}, {}, "Queued proxy generation...", 2);
  }
  // The prescan and the rare-event scan exclude each other, so they can share progress 3; the two
  // visual nodes below share 6 likewise.
  if (s.visual_analysis) {
    add(K::kMomentPrescan, names::kMomentPrescan, {names::kMetadata, names::kProxy}, {},
        "Queued visual moment prescan...", 3);
  } else if (static_rare_events(o)) {
    add(K::kRareEvents, names::kRareEvents, {names::kMetadata}, {}, "Queued rare-event scan...", 3);
  }
  add(K::kThumbnail, names::kThumbnail, {names::kMetadata}, {0, 1, 0},
      "Queued thumbnail extraction...", 4);
  if (o.transcription) {
    std::vector<std::string> deps = {names::kMetadata};
    // use_proxy alone already sets needs_proxy, so the proxy node is in the plan whenever this
    // dependency is added.
    if (o.use_proxy && o.analyze_from_proxy) deps.push_back(names::kProxy);
    add(K::kTranscription, names::kTranscription, std::move(deps), {}, "Queued transcription...",
        5);
  }
  if (s.staged_visual_search) {
    add(K::kDerivedVisualSearch, names::kDerivedVisualSearch, {names::kMetadata}, {},
        "Queued staged visual indexing...", 6);
  }
  if (s.visual_analysis) {
    add(K::kOptimizedPipeline, names::kOptimizedPipeline,
        {names::kMetadata, names::kProxy, names::kMomentPrescan}, {}, "Queued visual analysis...",
        6);
  }
  // Shared by chapters, titles and summary, so it is passed by copy and never moved from.
  std::vector<std::string> llm_deps;
  if (o.transcription) llm_deps.push_back(names::kTranscription);
  if (s.visual_analysis) llm_deps.push_back(names::kOptimizedPipeline);
  if (o.chapters) {
    add(K::kSmartChapters, names::kSmartChapters, llm_deps, {}, "Queued smart chapters...", 7);
    std::vector<std::string> deps = {names::kSmartChapters};
    // Titles are added to the plan after this node, so plan order is not dependency order and a
    // consumer must resolve dependencies by name.
    if (o.scene_description) deps.push_back(names::kTitles);
    add(K::kChapterProcessing, names::kChapterProcessing, std::move(deps), {0, 2, 0},
        "Queued chapter processing...", 8);
  }
  if (o.scene_description) {
    add(K::kTitles, names::kTitles, llm_deps, {}, "Queued scene titles...", 9);
  }
  if (o.transcription) {
    add(K::kSummary, names::kSummary, llm_deps, {}, "Queued summary generation...", 10);
  }
  if (o.scene_description && s.visual_analysis) {
    add(K::kSceneSignals, names::kSceneSignals, {names::kOptimizedPipeline}, {1, 2, 2000},
        "Queued scene signal extraction...", 11);
    add(K::kObjectEnrichment, names::kObjectEnrichment, {names::kSceneSignals}, {},
        "Queued object enrichment...", 12);
  }
  if (is_searchable_run(o)) {
    add(K::kIndexing, names::kIndexing,
        build_indexing_dependencies_for_run(o, s.visual_analysis, s.staged_visual_search),
        {0, 4, 0}, "Queued indexing...", 13);
  }
  plan.push_back(PlannedNode{K::kAnnouncement, "", {}, {}, "Executing pipeline...", 15});
  return plan;
}

// Works from the options alone, without the graph switches. Overlapping options are harmless
// because the set drops repeats: transcription with siglip names the summary and indexing steps
// twice but holds each once.
std::set<std::string> rerun_step_set(const records::IngestionOptions& o) {
  std::set<std::string> steps;
  if (o.transcription) steps.insert({names::kTranscription, names::kSummary, names::kIndexing});
  if (o.chapters) steps.insert({names::kSmartChapters, names::kChapterProcessing});
  if (o.scene_detection || o.siglip || o.audio_search || o.scene_description ||
      o.face_detection) {
    steps.insert({names::kOptimizedPipeline, names::kIndexing});
    if (o.transcription) steps.insert(names::kSummary);
    if (o.scene_description) {
      steps.insert({names::kTitles, names::kSceneSignals, names::kObjectEnrichment});
    }
  }
  return steps;
}

}  // namespace zarvo::ingestion::jobs
