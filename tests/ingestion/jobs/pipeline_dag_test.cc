/*
 * Pins down how ingestion options turn into a plan of graph nodes, and which steps a rerun covers;
 * no node is executed. Each test starts from `all_off()` and switches on a few features. The
 * options go through `derive_graph_switches` first, and its result and the same options go to
 * `plan_ingestion_graph`. The helpers flatten the plan into strings and numbers, so a whole graph
 * can be compared with a literal list.
 */
#include "ingestion/jobs/pipeline_dag.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarvo::ingestion::jobs {
namespace {

using records::IngestionOptions;

// Switches off the listed features explicitly, so each case shows the effect of only what it turns
// on. Fields not named here, such as `analyze_from_proxy`, keep their defaults.
IngestionOptions all_off() {
  IngestionOptions o;
  o.transcription = o.scene_detection = o.chapters = o.scene_description = false;
  o.siglip = o.audio_search = o.face_detection = o.use_proxy = false;
  o.rare_event_mode = records::RareEventMode::kOff;
  return o;
}

// "Name<-Dep1,Dep2" per pushed node, in push order.
std::vector<std::string> edges(const std::vector<PlannedNode>& plan) {
  std::vector<std::string> out;
  for (const auto& node : plan) {
    // Announcements carry a progress number and a message but no graph node, so they appear in
    // `messages` and not here.
    if (node.kind == GraphNodeKind::kAnnouncement) continue;
    std::string line = node.name + "<-";
    for (std::size_t i = 0; i < node.dependencies.size(); ++i) {
      // The comma goes before each dependency except the first. A node without any yields just
      // \"Metadata<-\".
      line += (i ? "," : "") + node.dependencies[i];
    }
    out.push_back(line);
  }
  return out;
}

// Takes the progress of each plan entry, announcements included, so the list is longer than that
// of `edges`. With everything off there are two nodes but four numbers: 0, 1, 4 and 15.
std::vector<int> messages(const std::vector<PlannedNode>& plan) {
  std::vector<int> out;
  for (const auto& node : plan) out.push_back(node.progress);
  return out;
}

// `derived_frames` is passed on to `derive_graph_switches`. Both expected lists depend on order,
// so moving a node in the plan breaks a case even when its dependencies stay the same.
struct GraphCase {
  const char* label;
  IngestionOptions options;
  bool derived_frames;
  std::vector<std::string> edges;
  std::vector<int> messages;
};

TEST(PipelineDagTest, NodesAndDependenciesFollowTheOptions) {
  IngestionOptions siglip = all_off();
  siglip.siglip = true;
  IngestionOptions rare = all_off();
  rare.rare_event_mode = records::RareEventMode::kStaticExperimental;
  IngestionOptions chapters = all_off();
  chapters.chapters = true;
  // Copied after `siglip` was switched on, so it differs from that case only by face detection.
  IngestionOptions siglip_faces = siglip;
  siglip_faces.face_detection = true;
  IngestionOptions transcription_proxy = all_off();
  transcription_proxy.transcription = true;
  transcription_proxy.use_proxy = true;
  // With this off, the plan still contains Proxy, but Transcription depends on Metadata alone and
  // need not wait for the proxy.
  transcription_proxy.analyze_from_proxy = false;
  IngestionOptions describe = all_off();
  describe.scene_description = true;
  describe.chapters = true;
  describe.transcription = true;

  // Progress numbers belong to steps, so steps left out leave gaps: chapters only goes from 4 to
  // 7. Dependencies may name nodes pushed later, as Chapter Processing does with Titles in the
  // descriptions case. Faces make the plan ignore derived frames, giving the same graph as siglip
  // only.
  const std::vector<GraphCase> cases = {
      {"siglip only", siglip, false,
       {"Metadata<-", "Proxy<-Metadata", "Moment Prescan<-Metadata,Proxy", "Thumbnail<-Metadata",
        "OptimizedPipeline<-Metadata,Proxy,Moment Prescan", "Indexing<-Metadata,OptimizedPipeline"},
       {0, 1, 2, 3, 4, 6, 13, 15}},
      {"derived package", siglip, true,
       {"Metadata<-", "Thumbnail<-Metadata", "DerivedVisualSearch<-Metadata",
        "Indexing<-Metadata,DerivedVisualSearch"},
       {0, 1, 4, 6, 13, 15}},
      {"package ignored with faces", siglip_faces, true,
       {"Metadata<-", "Proxy<-Metadata", "Moment Prescan<-Metadata,Proxy", "Thumbnail<-Metadata",
        "OptimizedPipeline<-Metadata,Proxy,Moment Prescan", "Indexing<-Metadata,OptimizedPipeline"},
       {0, 1, 2, 3, 4, 6, 13, 15}},
      {"rare events only", rare, false,
       {"Metadata<-", "Rare Events<-Metadata", "Thumbnail<-Metadata",
        "Indexing<-Metadata,Rare Events"},
       {0, 1, 3, 4, 13, 15}},
      {"chapters only", chapters, false,
       {"Metadata<-", "Thumbnail<-Metadata", "Smart Chapters<-",
        "Chapter Processing<-Smart Chapters", "Indexing<-Metadata"},
       {0, 1, 4, 7, 8, 13, 15}},
      {"transcription from the source", transcription_proxy, false,
       {"Metadata<-", "Proxy<-Metadata", "Thumbnail<-Metadata", "Transcription<-Metadata",
        "Summary<-Transcription", "Indexing<-Metadata,Summary,Transcription"},
       {0, 1, 2, 4, 5, 10, 13, 15}},
      {"descriptions", describe, false,
       {"Metadata<-", "Proxy<-Metadata", "Moment Prescan<-Metadata,Proxy", "Thumbnail<-Metadata",
        "Transcription<-Metadata", "OptimizedPipeline<-Metadata,Proxy,Moment Prescan",
        "Smart Chapters<-Transcription,OptimizedPipeline",
        "Chapter Processing<-Smart Chapters,Titles", "Titles<-Transcription,OptimizedPipeline",
        "Summary<-Transcription,OptimizedPipeline", "Scene Signals<-OptimizedPipeline",
        "Object Enrichment<-Scene Signals",
        "Indexing<-Metadata,Summary,Titles,Scene Signals,Object Enrichment,OptimizedPipeline,"
        "Transcription"},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15}},
      {"all off", all_off(), false, {"Metadata<-", "Thumbnail<-Metadata"}, {0, 1, 4, 15}},
  };
  for (const auto& c : cases) {
    // Adds the case label to any failure inside the loop, since all cases share the same two
    // expectations.
    SCOPED_TRACE(c.label);
    const auto plan = plan_ingestion_graph(c.options, derive_graph_switches(c.options, c.derived_frames));
    EXPECT_EQ(edges(plan), c.edges);
    EXPECT_EQ(messages(plan), c.messages);
  }
}

TEST(PipelineDagTest, SwitchesAndStepRequirements) {
  IngestionOptions o = all_off();
  o.use_proxy = true;
  const auto s = derive_graph_switches(o, false);
  EXPECT_FALSE(s.visual_analysis);
  // The proxy can be required by its own option although no visual analysis is planned.
  EXPECT_TRUE(s.needs_proxy);
  EXPECT_FALSE(s.staged_visual_search);
  const auto plan = plan_ingestion_graph(o, s);
  EXPECT_EQ(plan.front().message, "Initializing pipeline...");
  EXPECT_EQ(plan.back().message, "Executing pipeline...");
  // Entry 0 is the opening announcement, so Metadata sits at index 1 and, with only the proxy on,
  // Proxy at index 2.
  EXPECT_EQ(plan[1].message, "Queued metadata extraction...");
  EXPECT_EQ(plan[1].requirements.cpu_slots, 1u);
  EXPECT_EQ(plan[2].message, "Queued proxy generation...");
}

TEST(PipelineDagTest, RerunStepSets) {
  IngestionOptions chapters = all_off();
  chapters.chapters = true;
  // Indexing is not in the set, although the full plan for the same options contains it: rerunning
  // chapters alone leaves the index step out.
  EXPECT_EQ(rerun_step_set(chapters), (std::set<std::string>{"Smart Chapters", "Chapter Processing"}));
  IngestionOptions audio = all_off();
  audio.audio_search = true;
  EXPECT_EQ(rerun_step_set(audio), (std::set<std::string>{"OptimizedPipeline", "Indexing"}));
  IngestionOptions describe = all_off();
  describe.scene_description = true;
  describe.transcription = true;
  // Compared as a set, so order plays no part. Metadata, Proxy, Moment Prescan and Thumbnail are
  // absent although the full plan with descriptions includes them.
  EXPECT_EQ(rerun_step_set(describe),
            (std::set<std::string>{"Transcription", "Summary", "Indexing", "OptimizedPipeline",
                                   "Titles", "Scene Signals", "Object Enrichment"}));
  EXPECT_TRUE(rerun_step_set(all_off()).empty());
}

}  // namespace
}  // namespace zarvo::ingestion::jobs
