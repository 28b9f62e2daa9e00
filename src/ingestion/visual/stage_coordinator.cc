/*
 * Gathers the results of the vision, face and image-embedding stages on one thread and returns
 * them as scenes, face results and embeddings. Each pass of the loop handles at most one record,
 * channel closure or timer tick, and waits on the shared notifier when nothing is ready. Records
 * are filtered and stored as they arrive, face appearances are also passed to persistence in
 * batches, and progress is reported at limited intervals. When all three channels have closed, the
 * last batch is flushed, short scenes are merged and the results are moved out.
 */
#include "ingestion/visual/stage_coordinator.h"

#include <random>

#include <fmt/format.h>

#include "base/console.h"
#include "base/unicode.h"
#include "ingestion/visual/pipeline_status.h"
#include "ingestion/visual/scene_methods.h"
#include "perception/face_detector.h"

namespace zarvo::ingestion::visual {

// Takes the result by value so that its text and vector can be moved. A sparse sample on a shot
// anchor, with sample_flag false and plan_flag true, becomes kCanonical with kCanonicalMoment.
records::SiglipEmbedding siglip_embedding_from_result(PipelineSiglipResult result) {
  records::SiglipEmbedding e;
  e.text = std::move(result.source_text);
  e.embedding = std::move(result.embedding);
  e.embedding_generation = std::string(kSiglipEmbeddingGeneration);
  e.start_time = result.timestamp;
  // The two one-byte marks of the sampler: the sample's tier and whether the
  // plan placed it on a shot anchor.
  e.coverage_tier = result.sample_flag ? records::VisualSearchCoverageTier::kDense
                                       : records::VisualSearchCoverageTier::kCanonical;
  e.anchor_kind = result.plan_flag ? records::VisualSearchAnchorKind::kCanonicalMoment
                                   : records::VisualSearchAnchorKind::kSparseCadence;
  return e;
}

namespace {

// Good for one run: finish() moves the gathered results out of the members. The members are
// touched only by the thread inside run(), so they need no lock.
class Coordinator {
 public:
  explicit Coordinator(CoordinatorInputs in) : in_(std::move(in)) {}

  CoordinatorOutput run() {
    // A disabled image stage counts as closed from the start, otherwise the loop would wait for
    // it. Vision and faces get no such treatment, so their channels must be closed even when those
    // stages are disabled.
    siglip_closed_ = !in_.siglip_enabled;
    if (siglip_closed_) in_.siglip.close();
    auto& clock = *in_.clock;
    next_tick_ = clock.now();  // the first tick is immediate
    last_emission_ = clock.now();
    last_message_ = std::string(resolve_candidate_building_message({}, {}, {}));
    status(90, last_message_);
    std::mt19937 rng(std::random_device{}());
    while (!(vision_closed_ && faces_closed_ && siglip_closed_)) {
      received_ = false;
      timer_ = false;
      // Taken before the channels are polled, so that a record arriving between the poll and the
      // wait is noticed. A ticket taken after polling could miss it until the next tick.
      const auto ticket = in_.notifier->ticket();
      // A random starting point keeps one busy channel from starving the others, since the pass
      // ends at the first source that acts. A start of 2 tries faces, image, timer, then vision.
      const int start = static_cast<int>(rng() % 4);
      bool acted = false;
      bool skipped = false;
      for (int k = 0; k < 4 && !acted; ++k) {
        switch ((start + k) % 4) {
          case 0:
            if (clock.now() >= next_tick_) {
              // Stepping from the planned time rather than from now keeps the ticks from drifting.
              // If the loop is more than a full tick late, the missed ticks are dropped instead of
              // fired in a burst.
              next_tick_ += kCoordinatorTick;
              if (next_tick_ < clock.now()) next_tick_ = clock.now() + kCoordinatorTick;
              timer_ = true;
              acted = true;
            }
            break;
          case 1:
            if (!vision_closed_) acted = poll_vision(skipped);
            break;
          case 2:
            if (!faces_closed_) acted = poll_faces();
            break;
          case 3:
            if (!siglip_closed_) acted = poll_siglip();
            break;
        }
      }
      if (!acted) {
        // The deadline lets the timer fire even when no channel has anything.
        in_.notifier->wait_until(ticket, concurrency::Deadline::at(clock, next_tick_));
        continue;
      }
      if (skipped) continue;
      batch_check();
      progress_check();
    }
    return finish();
  }

 private:
  void status(std::uint8_t progress, std::string_view message) {
    in_.reporting.status(records::IngestionPhase::kAnalysis, progress, message);
  }

  // Balances the queue slot that was reserved when the record was sent. It must run for every
  // record taken off, before any early return, or the queue depth stays too high and later sends
  // are throttled.
  void dequeued(std::uint64_t bytes) {
    in_.safety->notify_frame_dequeued(bytes);
    in_.safety->mark_consumer_unblocked();
  }

  bool poll_vision(bool& skipped) {
    auto next = in_.vision.try_recv();
    if (!next) {
      if (next.error() == concurrency::ChannelError::kClosed) {
        vision_closed_ = true;
        return true;
      }
      return false;
    }
    PipelineVisionResult r = std::move(*next);
    dequeued(r.jpeg_bytes ? r.jpeg_bytes->size() : 0);
    const double t = r.timestamp;
    // Set before the filter below, so rejected frames still move the progress forward.
    vision_last_ = t;
    const bool duplicate = std::any_of(scenes_.begin(), scenes_.end(), [t](const records::Scene& s) {
      return std::abs(s.start_time - t) < kDuplicateSceneSecs;
    });
    // The difference is signed, so a frame from before the last scene is rejected as well: with
    // the last scene at 10 s, a frame at 7 s gives -3. This keeps scenes_ in ascending start
    // order.
    const bool too_close = !scenes_.empty() && t - scenes_.back().start_time < kMinSceneSpacingSecs;
    // With vision disabled, records are still taken off and counted out, but none becomes a scene.
    if (duplicate || too_close || !in_.vision_enabled) {
      skipped = true;
      return true;
    }
    records::Scene scene;
    if (r.jpeg_bytes) {
      // A failed store only leaves the scene without a thumbnail path.
      if (auto path = in_.store(*r.jpeg_bytes)) scene.thumbnail_path = std::move(*path);
    }
    const std::string description(base::trim(r.description));
    if (!description.empty()) {
      scene.vision_description = description;
      if (in_.text_embedder) {
        // A failed embedding is tolerated too; the scene then keeps its description but has no
        // vector.
        if (auto e = in_.text_embedder->generate_embedding(description)) scene.embedding = std::move(*e);
      }
    }
    scene.start_time = t;
    // A nominal length of one second: a frame at 12.5 s gives a scene from 12.5 to 13.5.
    scene.end_time = t + 1.0;
    scene.title = std::move(r.title);
    scene.thumbnail_timestamp = t;
    // A missing index is stored as 0 and cannot be told from frame 0 afterwards.
    scene.start_frame = static_cast<std::int64_t>(r.anchor_index.value_or(0));
    scene.end_frame = static_cast<std::int64_t>(r.anchor_end_index.value_or(0));
    scenes_.push_back(std::move(scene));
    received_ = true;
    return true;
  }

  bool poll_faces() {
    auto next = in_.faces.try_recv();
    if (!next) {
      if (next.error() == concurrency::ChannelError::kClosed) {
        faces_closed_ = true;
        return true;
      }
      return false;
    }
    PipelineFaceResult r = std::move(*next);
    dequeued(0);
    const double t = r.timestamp;
    face_last_ = t;
    // The frame is saved once, before the loop over its faces, because both the clusterer and the
    // appearances need its path. A frame without faces is not saved, and after a failed save the
    // faces are kept with a blank path.
    if (base::trim(r.source_frame_path).empty() && !r.faces.empty() && r.jpeg_bytes) {
      auto path = in_.store(*r.jpeg_bytes);
      if (path) {
        r.source_frame_path = std::move(*path);
      } else {
        base::print_console_error_line(
            fmt::format("[Ingestion] Failed to save face source frame thumbnail: {}", path.error().message()));
      }
    }
    std::vector<PipelineFaceDetection> kept;
    std::vector<records::FaceAppearance> appearances;
    for (auto& d : r.faces) {
      // Only faces with an embedding are scored and clustered. Those without one skip the quality
      // limit and are kept.
      if (!d.embedding.empty()) {
        const float quality = in_.face_quality ? in_.face_quality(d.bbox, true, d.confidence)
                                               : perception::calculate_face_quality(d.bbox, true, d.confidence);
        // Drops the face from the kept detections and from the appearances alike, before the
        // clusterer sees it.
        if (quality < kMinFaceQuality) continue;
        if (in_.clusterer) {
          auto assigned = in_.clusterer->add_face(d.embedding, r.source_frame_path, d.detection_id, t, quality);
          // With an empty id the face keeps the cluster_id it arrived with, and no update is
          // emitted.
          if (!assigned.cluster_id.empty()) {
            d.cluster_id = assigned.cluster_id;
            if (in_.reporting.app_handle) {
              (void)in_.reporting.app_handle->emit("face-cluster-update",
                                                   perception::cluster_update_json(assigned.update));
            }
          }
        }
      }
      // Built by copying from d, so it must come before the move below. Both lists grow together,
      // so kept[i] and appearances[i] describe the same face.
      appearances.push_back(records::FaceAppearance{.id = d.detection_id,
                                                  .bounding_box = d.bbox,
                                                  .embedding = d.embedding,
                                                  .image_path = d.thumbnail_path,
                                                  .source_frame_path = r.source_frame_path,
                                                  .face_id = d.cluster_id,
                                                  .timestamp = t,
                                                  .confidence = d.confidence});
      kept.push_back(std::move(d));
    }
    r.faces = std::move(kept);
    // Copied here and moved on the next line, in that order: each appearance goes both to
    // persistence and into the returned results.
    pending_.insert(pending_.end(), appearances.begin(), appearances.end());
    face_results_.emplace_back(std::move(r), std::move(appearances));
    received_ = true;
    return true;
  }

  bool poll_siglip() {
    auto next = in_.siglip.try_recv();
    if (!next) {
      if (next.error() == concurrency::ChannelError::kClosed) {
        siglip_closed_ = true;
        return true;
      }
      return false;
    }
    dequeued(0);
    // The time must be read before the next line moves the record away.
    siglip_last_ = next->timestamp;
    siglip_.push_back(siglip_embedding_from_result(std::move(*next)));
    received_ = true;
    return true;
  }

  void send_pending() {
    if (!in_.persistence) return;
    PipelinePersistenceEvent event{.appearances = std::move(pending_)};
    // A moved-from vector has no guaranteed content, so it is cleared before new appearances are
    // added.
    pending_.clear();
    (void)send_with_backpressure_blocking<PipelinePersistenceEvent>(*in_.persistence, std::move(event),
                                                                    "persistence", 0, *in_.safety);
  }

  void batch_check() {
    // Tested after a whole frame has been added, so a batch can be larger than the limit but never
    // splits the faces of one frame.
    if (pending_.size() >= kFacePersistBatch) send_pending();
  }

  void progress_check() {
    // Passes that only saw a channel close have nothing new to report.
    if (!received_ && !timer_) return;
    const auto now = in_.clock->now();
    if (now - last_emission_ <= std::chrono::milliseconds(200)) return;
    // The cells hold milliseconds, so 12500 becomes 12.5 s. A stage without a cell reports 0.
    const auto position = [](const ProgressCell& cell) {
      return cell ? static_cast<double>(cell->load(std::memory_order_relaxed)) / 1000.0 : 0.0;
    };
    const StageProgress vision{vision_last_, position(in_.decode_position_ms), in_.vision_enabled, vision_closed_};
    const StageProgress face{face_last_, 0.0, in_.faces_enabled, faces_closed_};
    const StageProgress image{siglip_last_, position(in_.sampler_position_ms), in_.siglip_enabled, siglip_closed_};
    const auto progress = compute_candidate_building_progress(vision, face, image, in_.duration);
    // Returns without touching last_emission_, so the next record or tick tries again at once.
    if (!progress) return;
    const std::string message(resolve_candidate_building_message(vision, face, image));
    if (in_.reporting.app_handle && (!emitted_ || *progress != last_progress_ || message != last_message_)) {
      status(*progress, message);
      emitted_ = true;
      last_progress_ = *progress;
      last_message_ = message;
    }
    // Updated even when nothing changed and no status was sent, so the 200 ms spacing also limits
    // how often progress is computed.
    last_emission_ = now;
  }

  CoordinatorOutput finish() {
    status(95, "Resolving trailing frames...");
    // Must come before the reset below, because send_pending does nothing once the sender is gone.
    if (!pending_.empty()) send_pending();
    in_.persistence.reset();
    const std::size_t merged = merge_short_adjacent_scenes(scenes_, kMinSceneSpacingSecs, in_.duration);
    if (merged > 0) {
      base::print_console_line(fmt::format("[Ingestion] Merged {} short adjacent scene boundaries (<{:.2f}s).", merged,
                                           kMinSceneSpacingSecs));
    }
    status(99, "Finalizing optimized analysis...");
    return CoordinatorOutput{std::move(scenes_), std::move(face_results_), std::move(siglip_)};
  }

  CoordinatorInputs in_;
  std::vector<records::Scene> scenes_;
  std::vector<std::pair<PipelineFaceResult, std::vector<records::FaceAppearance>>> face_results_;
  std::vector<records::SiglipEmbedding> siglip_;
  std::vector<records::FaceAppearance> pending_;
  // Video time in seconds of the latest record taken from each stage, which need not be the
  // highest time seen.
  double vision_last_ = 0;
  double face_last_ = 0;
  double siglip_last_ = 0;
  bool vision_closed_ = false;
  bool faces_closed_ = false;
  bool siglip_closed_ = false;
  // Cleared at the start of each pass; together with timer_ it tells progress_check whether the
  // pass stored a record or ticked.
  bool received_ = false;
  bool timer_ = false;
  // Forces the first progress status out even if it equals the initial values below.
  bool emitted_ = false;
  std::uint8_t last_progress_ = 0;
  std::string last_message_;
  concurrency::Clock::TimePoint last_emission_{};
  concurrency::Clock::TimePoint next_tick_{};
};

}  // namespace

// Blocks the calling thread until all three channels have closed, and consumes the inputs.
CoordinatorOutput run_stage_coordinator(CoordinatorInputs inputs) {
  return Coordinator(std::move(inputs)).run();
}

}  // namespace zarvo::ingestion::visual
