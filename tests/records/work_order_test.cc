/*
 * Tests how an ingestion work order is built from a queue spec, what capabilities its options
 * demand, and whether a given worker may run it. Options become a required capability set, which
 * is compared with the worker's own set. Preparing an order then also weighs load, routing policy,
 * shared path mappings and model provisioning, and may rewrite the media path inside the order.
 * Because of that rewrite, the later steps of a test depend on the earlier ones.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "records/work_order.h"

namespace zarvo::records {
namespace {

// The defaults describe a roomy worker, so a table row spells out just the limit it wants to
// break.
WorkerCapabilitySet caps(std::string os, std::vector<std::string> engines, std::uint32_t threads = 8,
                         std::uint32_t gpus = 1, std::uint32_t memory = 4000) {
  WorkerCapabilitySet s;
  s.os = std::move(os);
  s.engines = std::move(engines);
  s.cpu_threads = threads;
  s.gpu_slots = gpus;
  s.memory_capacity = memory;
  return s;
}

TEST(WorkOrderTest, RequirementsForOptions) {
  IngestionOptions off;
  WorkerCapabilitySet none = capability_requirements_for_options(off);
  // With no option set the floor is one thread, no GPU slot and no memory, which the smallest
  // worker in the next check meets exactly.
  EXPECT_EQ(none, (WorkerCapabilitySet{"", "", {}, 1, 0, 0}));
  EXPECT_TRUE(WorkerCapabilitySet::supports(caps("", {}, 1, 0, 0), none));

  IngestionOptions faces;
  faces.face_detection = true;
  EXPECT_EQ(capability_requirements_for_options(faces),
            (WorkerCapabilitySet{"", "", {"face_detection"}, 4, 1, 2000}));
  IngestionOptions vision;
  // Both options need the same engine, and it must be listed once, not twice.
  vision.chapters = vision.scene_description = true;
  EXPECT_EQ(capability_requirements_for_options(vision).engines, std::vector<std::string>{"vision_llm"});
  IngestionOptions rare;
  rare.rare_event_mode = RareEventMode::kStaticExperimental;
  EXPECT_EQ(capability_requirements_for_options(rare).cpu_threads, 4u);
}

TEST(WorkOrderTest, SupportsTable) {
  struct Case {
    WorkerCapabilitySet worker;
    WorkerCapabilitySet required;
    bool ok;
  };
  // An engine entry of "*" satisfies any engine name, while named engines compare
  // case-sensitively. The OS compares without case but is not trimmed, and an empty OS on either
  // side matches. Threads and memory are minimums: 2 threads fail a need for 4, and 100 of memory
  // fails a need for 2000.
  const Case cases[] = {
      {caps("linux", {"*"}), caps("", {"whisper", "clap"}, 1, 0, 0), true},
      {caps("linux", {}), caps("", {"whisper"}, 1, 0, 0), false},
      {caps("linux", {}), caps("", {}, 1, 0, 0), true},
      {caps("macos", {}), caps("MacOS", {}, 1, 0, 0), true},
      {caps("", {}), caps("windows", {}, 1, 0, 0), true},
      {caps("macos", {}), caps(" macos", {}, 1, 0, 0), false},
      {caps("linux", {"Whisper"}), caps("", {"whisper"}, 1, 0, 0), false},
      {caps("linux", {}, 2), caps("", {}, 4, 0, 0), false},
      {caps("linux", {}, 8, 1, 100), caps("", {}, 1, 0, 2000), false},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkerCapabilitySet::supports(c.worker, c.required), c.ok);
}

TEST(WorkOrderTest, PathPrefixRewriteTable) {
  struct Case {
    const char* path;
    const char* from;
    const char* to;
    std::optional<std::string> out;
  };
  // A prefix must end at a path component, so /Volumes/MediaX is not under /Volumes/Media. The
  // rest of the path takes the separator style of the target, and a trailing separator on either
  // prefix makes no difference. An empty source or a blank target gives no rewrite.
  const Case cases[] = {
      {"/Volumes/Media/a/b.mov", "/Volumes/Media/", "D:\\share", "D:\\share\\a\\b.mov"},
      {"/Volumes/MediaX/b.mov", "/Volumes/Media/", "D:\\share", std::nullopt},
      {"C:\\Media\\clip.mov", "C:\\Media", "/mnt/media", "/mnt/media/clip.mov"},
      {"/Volumes/Media", "/Volumes/Media", "/mnt/media/", "/mnt/media"},
      {"/x/y", "", "/mnt", std::nullopt},
      {"/x/y", "/x", "  ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_path_prefix(c.path, c.from, c.to), c.out) << c.path;
}

TEST(WorkOrderTest, LongestMappingWins) {
  MediaLocator media{5, "/Volumes/Media/a.mov", std::nullopt, MediaLocatorKind::kLocalPath};
  // Both mappings match this path; the shorter one would have produced /mnt/all/Media/a.mov.
  auto out = rewrite_media_locator_for_worker(
      media, {{"/Volumes/Media", "/mnt/media"}, {"/Volumes", "/mnt/all"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->path, "/mnt/media/a.mov");
  EXPECT_EQ(out->kind, MediaLocatorKind::kSharedPath);
  EXPECT_EQ(out->size_bytes, 5u);
}

TEST(WorkOrderTest, FromQueueSpecAndPrepare) {
  IngestionJobSpec spec;
  spec.file_path = "/nonexistent/a.mov";
  spec.options_json = R"({"faceDetection":true})";
  spec.reset_policy = IngestionResetPolicy::kFresh;
  spec.requested_at_ms = 12;
  auto order = IngestionWorkOrder::from_queue_spec("j", "v", spec);
  ASSERT_TRUE(order) << order.error().message();
  EXPECT_EQ(order->reset_policy, "fresh");
  EXPECT_EQ(order->routing_policy, WorkOrderRouting::kAllowLan);
  // The file does not exist, so its size stays unknown, yet the order is still built.
  EXPECT_EQ(order->media.size_bytes, std::nullopt);

  ExternalWorkerProfile local;
  local.worker_id = "local-inline";
  local.capabilities = local_worker_capabilities();
  // Face detection asks for 4 threads, so a fixed 8 meets that need whatever count
  // local_worker_capabilities gave.
  local.capabilities.cpu_threads = 8;
  EXPECT_TRUE(order->prepare_for_worker(local));
  // One running job is enough for a refusal here, and it is reported with the capability message.
  local.active_jobs = 1;
  auto busy = order->prepare_for_worker(local);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "worker local-inline does not satisfy required ingestion capabilities");

  ExternalWorkerProfile lan = local;
  // The copy was taken while the local worker was busy; without this reset the load check would
  // refuse it before the path mapping is looked at.
  lan.active_jobs = 0;
  lan.kind = WorkerKind::kLan;
  lan.worker_id = "w2";
  auto unmapped = order->prepare_for_worker(lan);
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().message(), "worker w2 has no shared path mapping for /nonexistent/a.mov");
  lan.shared_path_mappings = {{"/nonexistent", "/srv"}};
  ASSERT_TRUE(order->prepare_for_worker(lan));
  // A successful prepare changes the order itself: /nonexistent/a.mov has become /srv/a.mov.
  EXPECT_EQ(order->media.path, "/srv/a.mov");

  ExternalWorkerProfile cloud = lan;
  cloud.kind = WorkerKind::kCloud;
  EXPECT_EQ(order->prepare_for_worker(cloud).error().message(),
            "work order routing policy does not allow cloud execution");

  // An unclosed object must surface as an error with the parser's position, not fall back to
  // default options.
  spec.options_json = "{";
  auto bad = IngestionWorkOrder::from_queue_spec("j", "v", spec);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Invalid ingestion options payload: EOF while parsing an object at line 1 column 1");
}

TEST(WorkOrderTest, ModelProvisioning) {
  IngestionWorkOrder order;
  order.model_manifest.models.push_back(
      ModelRequirement{10.0, "whisper", "w-small", std::nullopt, "abc", "https://hub.example/w", true});
  ExternalWorkerProfile worker;
  worker.worker_id = "w";
  worker.capabilities = caps("", {"*"});
  // The worker has neither the model in its inventory nor leave to download it.
  EXPECT_EQ(order.prepare_for_worker(worker).error().message(),
            "worker w cannot satisfy required ingestion models");
  worker.provisioning = ModelProvisioningPolicy::with_hub_host("hub.example");
  worker.provisioning.allow_worker_downloads = true;
  EXPECT_TRUE(order.prepare_for_worker(worker));
  // The model's source is hub.example, so an allow list naming another host blocks the download
  // even though downloads are on.
  worker.provisioning.allowed_model_sources = {"other.example"};
  EXPECT_FALSE(order.prepare_for_worker(worker));
  // A matching inventory entry settles the matter without a download, so the source list no longer
  // counts.
  worker.model_inventory.push_back({std::nullopt, "whisper", "w-small", std::nullopt, "abc",
                                    std::nullopt, std::nullopt, false});
  EXPECT_TRUE(order.prepare_for_worker(worker));
  // An unusable entry is treated as absent, which leads back to the blocked download.
  worker.model_inventory.back().unusable = true;
  EXPECT_FALSE(order.prepare_for_worker(worker));
}

}  // namespace
}  // namespace zarvo::records
