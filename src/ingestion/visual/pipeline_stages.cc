/*
 * Runs the embedding, vision and face analyses as loops that block on an input channel until it
 * closes or the abort flag is seen. Each record is counted out of the safety manager by its JPEG
 * size, and results go to the coordinator through a ResultSender. The embedding stage encodes
 * whatever has queued up, the vision stage groups records according to its settings, and the face
 * stage works frame by frame. The outcome of a result send is ignored, so an undelivered result
 * does not stop a stage; only a failed encode ends one with an error.
 */
#include "ingestion/visual/pipeline_stages.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/console.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "image/decode.h"
#include "image/jpeg.h"
#include "image/transform.h"
#include "ingestion/steps/vision_reply_parser.h"
#include "ingestion/visual/pipeline_status.h"
#include "llm/summary.h"
#include "storage/artifact_store.h"

namespace zarvo::ingestion::visual {
namespace {

constexpr const char* kLogTarget = "app_lib::ingestion::runtime::optimized_pipeline";

// A record without a JPEG counts as 0 bytes.
std::uint64_t jpeg_len(const SharedJpeg& jpeg) { return jpeg ? jpeg->size() : 0; }

// Takes an input already queued without waiting.
template <typename T>
std::optional<T> try_take(StageReceiver<T>& input) {
  // Whatever the reason nothing came, the answer is the same empty value; the caller's blocking
  // recv is what notices the end of the stream.
  auto next = input.channel().try_recv();
  if (!next) return std::nullopt;
  return std::move(*next);
}

}  // namespace

// --- Image-embedding stage ---

std::string siglip_diagnostics_summary(const SiglipPipelineDiagnostics& d, bool siglip_loaded_at_failure) {
  // Each counter is loaded separately, so while the stage is still running the numbers need not
  // belong to the same instant.
  auto v = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_acquire); };
  return fmt::format(
      "siglip_loaded_at_consumer_start={}, siglip_loaded_at_failure={}, planned_timestamps={}, "
      "extracted_samples={}, enqueued_inputs={}, consumer_received_inputs={}, decoded_frames={}, "
      "skipped_black_frames={}, decode_failures={}, emitted_embeddings={}",
      d.siglip_loaded_at_consumer_start.load(std::memory_order_acquire), siglip_loaded_at_failure,
      v(d.planned_timestamps), v(d.extracted_samples), v(d.enqueued_inputs), v(d.consumer_received_inputs),
      v(d.decoded_frames), v(d.skipped_black_frames), v(d.decode_failures), v(d.emitted_embeddings));
}

bool all_inputs_skipped_as_black(const SiglipPipelineDiagnostics& d) {
  // The test for more than 0 keeps a run that received nothing from passing as all black. Frames
  // that do not decode are counted as skipped too, so 3 undecodable inputs out of 3 also answer
  // true.
  const auto received = d.consumer_received_inputs.load(std::memory_order_acquire);
  return received > 0 && d.skipped_black_frames.load(std::memory_order_acquire) == received &&
         d.decoded_frames.load(std::memory_order_acquire) == 0 &&
         d.decode_failures.load(std::memory_order_acquire) == 0 &&
         d.emitted_embeddings.load(std::memory_order_acquire) == 0;
}

std::size_t siglip_batch_size(const std::optional<records::VisualSearchBenchOverrides>& overrides) {
  if (!overrides) return 8;
  const std::uint64_t n = overrides->siglip_batch_size.value_or(8);
  // An override of 0 becomes 1 and one of 200 becomes 64.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, 64));
}

namespace {

// Takes over the caller's batch, so that vector is empty afterwards on success and on failure
// alike. Black frames are filtered out first, the rest are encoded in one call, and each vector is
// paired with its frame by position.
Status flush_siglip_batch(std::vector<PipelineSiglipInput>& batch, ImageEmbedder& engine,
                          ResultSender<PipelineSiglipResult>& output, PipelineSafetyManager& safety,
                          SiglipPipelineDiagnostics& diagnostics) {
  if (batch.empty()) return ok();
  std::vector<PipelineSiglipInput> inputs = std::move(batch);
  // A moved-from vector is only guaranteed to be valid, not empty, and the caller goes on to
  // refill this one.
  batch.clear();
  std::vector<PipelineSiglipInput> kept;
  std::vector<image::Image> images;
  for (auto& input : inputs) {
    // Counted out before the decode, so frames that are then skipped or fail to encode do not stay
    // in the queue depth.
    safety.notify_frame_dequeued(jpeg_len(input.jpeg_bytes));
    safety.mark_consumer_unblocked();
    const std::span<const std::uint8_t> bytes =
        input.jpeg_bytes ? std::span<const std::uint8_t>(*input.jpeg_bytes) : std::span<const std::uint8_t>();
    // Decoded once, for the black test and the batch. Data that does not
    // decode is black to the test (as is_black_frame has it), so it is
    // counted there, as it was when the test decoded the frame on its own
    // and only a second decode that then failed counted as a failure.
    auto decoded = image::decode_image(bytes);
    if (!decoded || llm::is_black_image(*decoded)) {
      diagnostics.skipped_black_frames.fetch_add(1, std::memory_order_acq_rel);
      ZARVO_DEBUG(kLogTarget, "[SigLIP] Skipping black frame at {:.3f}s", input.timestamp);
      continue;
    }
    // images and kept grow together, so index i names the same frame in both; the pairing with the
    // vectors below relies on it.
    images.push_back(std::move(*decoded));
    kept.push_back(std::move(input));
  }
  // An all-black batch is a success without an engine call, and front() and back() below need at
  // least one element.
  if (kept.empty()) return ok();
  const double first = kept.front().timestamp;
  const double last = kept.back().timestamp;
  diagnostics.decoded_frames.fetch_add(kept.size(), std::memory_order_acq_rel);
  auto vectors = engine.encode_image_batch(images);
  if (!vectors) {
    // The whole batch fails together: none of its frames is emitted, though they are already in
    // decoded_frames.
    return make_error(fmt::format("SigLIP encode failed for {:.3f}s..{:.3f}s ({} frames): {}", first, last,
                                  kept.size(), vectors.error().message()));
  }
  // The shorter list bounds the loop, so 6 vectors for 8 frames give 6 results and no read past
  // the end.
  const std::size_t n = std::min(kept.size(), vectors->size());
  for (std::size_t i = 0; i < n; ++i) {
    // Counted before the send, so the number covers results produced, whether or not they were
    // delivered.
    diagnostics.emitted_embeddings.fetch_add(1, std::memory_order_acq_rel);
    PipelineSiglipResult result{.source_text = std::move(kept[i].source_text),
                                .embedding = std::move((*vectors)[i]),
                                .sample_index = kept[i].sample_index,
                                .timestamp = kept[i].timestamp,
                                .sample_flag = kept[i].sample_flag,
                                .plan_flag = kept[i].plan_flag};
    // Lets go of this stage's hold on the JPEG before a send that may have to wait. The result
    // carries no image, hence its size of 0.
    kept[i].jpeg_bytes.reset();
    (void)output.send(std::move(result), "siglip_processed", 0, safety);
  }
  return ok();
}

}  // namespace

// Waits for one input, then adds what is already queued without waiting, up to batch_size. With a
// size of 8 and 3 inputs queued, those 3 are encoded at once instead of waiting for 5 more. Input
// and output are held by value, so returning, also with an error, gives up both channel ends and
// rings the coordinator's notifier.
Status siglip_consumer(std::size_t batch_size, SiglipPipelineDiagnostics& diagnostics, ImageEmbedder& engine,
                       StageReceiver<PipelineSiglipInput> input, ResultSender<PipelineSiglipResult> output,
                       const CancelFlag& abort_flag, PipelineSafetyManager& safety) {
  batch_size = std::max<std::size_t>(batch_size, 1);
  std::vector<PipelineSiglipInput> batch;
  batch.reserve(batch_size);
  // Stored before the first recv, so the summary can set the state at the start against the state
  // at a failure.
  diagnostics.siglip_loaded_at_consumer_start.store(engine.is_loaded(), std::memory_order_release);
  std::uint32_t received = 0;
  // Keeps the local count for the console and the shared diagnostic count in step for both ways an
  // input arrives.
  auto take = [&](PipelineSiglipInput item) {
    ++received;
    diagnostics.consumer_received_inputs.fetch_add(1, std::memory_order_acq_rel);
    batch.push_back(std::move(item));
  };
  while (true) {
    auto next = input.channel().recv();
    if (!next) break;
    if (abort_requested(abort_flag)) {
      base::print_console_line("[SigLIP] Consumer signaled to abort");
      // Counted in by its send; it never reaches a flush, so count it out here.
      safety.notify_frame_dequeued(jpeg_len(next->jpeg_bytes));
      break;
    }
    take(std::move(*next));
    if (received % 10 == 0) base::print_console_line(fmt::format("[SigLIP] Processing frame #{}", received));
    while (batch.size() < batch_size) {
      auto more = try_take(input);
      if (!more) break;
      take(std::move(*more));
    }
    if (auto flushed = flush_siglip_batch(batch, engine, output, safety, diagnostics); !flushed) {
      return flushed;
    }
  }
  if (auto flushed = flush_siglip_batch(batch, engine, output, safety, diagnostics); !flushed) return flushed;
  base::print_console_line(fmt::format("[SigLIP] Consumer finished. Processed {} frames.", received));
  return ok();
}

void StageReporting::status(records::IngestionPhase phase, std::uint8_t progress, std::string_view message) const {
  // The two outlets are independent: without a registry nothing is emitted, but the tap still gets
  // the report.
  if (registry) {
    emit_ingestion_status(*registry, coalescer.get(), video_id, phase, progress, message, std::nullopt, std::nullopt);
  }
  if (tap) tap(phase, progress, message);
}

// --- Vision stage ---

namespace {

// The value of a "key: value" or "key = value" line.
std::string line_value(std::string_view line) {
  // The colon is tried first, so "title: a = b" yields "a = b". A line with neither sign yields an
  // empty value.
  auto pos = line.find(':');
  if (pos == std::string_view::npos) pos = line.find('=');
  std::string_view value = pos == std::string_view::npos ? std::string_view() : line.substr(pos + 1);
  // Trimmed first, because the loops below strip quotes only at the very ends. Double quotes go
  // before single ones, so a value in single quotes inside double quotes loses both pairs.
  value = base::trim(value);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
  while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
  return std::string(value);
}

// A missing key, a value that is not a string and blank text all come back empty, which leaves the
// caller one test. The is_string check has to come first, since get_ref throws on another type.
std::string json_text_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return std::string(base::trim(it->get_ref<const std::string&>()));
}

}  // namespace

// Tries the JSON candidates in order and falls back to a scan for "title" and "description" lines.
// Either way both texts must be found, or the result is empty; reasoning markers reject the reply
// before either attempt.
std::optional<std::pair<std::string, std::string>> parse_structured_scene_output(std::string_view reply) {
  if (llm::output_contains_reasoning_markers(reply)) return std::nullopt;
  for (const auto& candidate : steps::clean_json_candidates(reply)) {
    const std::string_view text = base::trim(candidate);
    if (text.empty()) continue;
    // With exceptions off, malformed JSON gives a discarded value, so a bad candidate just leads
    // on to the next.
    const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) continue;
    std::string title = json_text_field(value, "title");
    std::string description = json_text_field(value, "description");
    // Both fields must come from the same candidate; a title from one is not joined to a
    // description from another.
    if (!title.empty() && !description.empty()) return std::pair{std::move(title), std::move(description)};
  }
  std::string title;
  std::string description;
  std::size_t start = 0;
  // The <= is paired with start = end + 1: in "title: A\ndescription: B", 23 characters long, the
  // last line ends at 23 and start becomes 24, which stops the loop.
  while (start <= reply.size()) {
    std::size_t end = reply.find('\n', start);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view raw = reply.substr(start, end - start);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = base::trim(raw);
    // The lowered copy serves only to match the key; the value is cut from the original line and
    // keeps its capitals.
    const std::string lower = base::to_ascii_lower(line);
    // The first non-empty title wins. A bare "title:" leaves the field empty, so a later line can
    // still fill it.
    if (title.empty() && (lower.starts_with("title:") || lower.starts_with("title ="))) {
      title = line_value(line);
    } else if (description.empty() && (lower.starts_with("description:") || lower.starts_with("description ="))) {
      description = line_value(line);
    }
    start = end + 1;
  }
  if (!title.empty() && !description.empty()) return std::pair{std::move(title), std::move(description)};
  return std::nullopt;
}

// Without a JPEG, on a model error or with an empty list of replies the result is empty and the
// record stays as it was.
std::optional<std::string> describe_pipeline_vision_frame(const ModelOrchestrator& orchestrator,
                                                          const runtime::ResourceManager* resources,
                                                          PipelineVisionResult& record) {
  if (!record.jpeg_bytes) return std::nullopt;
  llm::VisionRequestOptions options{.max_tokens = 640, .temperature = 0.1F, .top_p = 0.9F, .max_image_side = 384};
  auto reply = orchestrator.describe_images_from_memory({*record.jpeg_bytes}, kVisionDescribePrompt, options);
  if (!reply) {
    base::print_console_line(
        fmt::format("[Vision] Error describing frame at {:.3f}s: {}", record.timestamp, reply.error().message()));
    return std::nullopt;
  }
  // Recorded once the model has answered, even if the answer turns out to hold no reply.
  if (resources) resources->record_vision_use();
  if (reply->empty()) return std::nullopt;
  const std::string& text = reply->front();
  if (auto parsed = parse_structured_scene_output(text)) {
    record.description = parsed->second;
    record.title = std::move(parsed->first);
    return record.description;
  }
  // A reply without usable structure becomes the description word for word, and the title keeps
  // its earlier value.
  record.description = text;
  return text;
}

namespace {

// Describes the records one after another in place. One that fails stays in the batch without a
// new description, so the later send still forwards it. The log event carries only the last
// description obtained, and needs both an application handle and a coalescer.
void describe_pass(std::vector<PipelineVisionResult>& batch, std::uint8_t progress, const StageReporting& reporting,
                   const ModelOrchestrator& orchestrator, const runtime::ResourceManager* resources) {
  const bool has_app = reporting.app_handle.has_value();
  if (has_app) reporting.status(records::IngestionPhase::kVision, progress, "Recognizing people and scenes...");
  std::optional<std::string> last;
  for (auto& record : batch) {
    if (auto description = describe_pipeline_vision_frame(orchestrator, resources, record)) last = description;
  }
  if (last && has_app && reporting.coalescer) {
    scheduler::Payload payload;
    payload["videoId"] = reporting.video_id;
    payload["phase"] = "vision";
    payload["message"] = "Recognizing people and scenes...";
    payload["log"] = *last;
    reporting.coalescer->emit("processing-progress", std::move(payload));
  }
}

void send_vision_batch(std::vector<PipelineVisionResult>& batch, ResultSender<PipelineVisionResult>& output,
                       PipelineSafetyManager& safety, bool zero_size) {
  for (auto& record : batch) {
    // Read before the record is moved into the send, after which its JPEG can no longer be relied
    // on.
    const std::uint64_t size = zero_size ? 0 : jpeg_len(record.jpeg_bytes);
    (void)output.send(std::move(record), "vision_processed", size, safety);
  }
  batch.clear();
}

}  // namespace

// The settings decide the pacing. With scene description, records are described and sent in fours;
// with detection alone, each is sent as it arrives; with neither, they are passed on in fours
// undescribed. Ten frames with description give two passes of 4 at progress 50 and a last pass of
// 2 at 90.
void vision_consumer(StageReceiver<PipelineVisionResult> input, ResultSender<PipelineVisionResult> output,
                     const CancelFlag& abort_flag, PipelineSafetyManager& safety, VisionStageSettings settings,
                     const StageReporting& reporting, const ModelOrchestrator& orchestrator,
                     const runtime::ResourceManager* resources) {
  std::vector<PipelineVisionResult> batch;
  while (true) {
    auto next = input.channel().recv();
    if (!next) break;
    if (abort_requested(abort_flag)) {
      base::print_console_line("[Ingestion] Vision consumer signaled to abort");
      // Only the record just taken is dropped, and it still has to be counted out. Records already
      // in the batch go through the closing steps after the loop.
      safety.notify_frame_dequeued(jpeg_len(next->jpeg_bytes));
      break;
    }
    // Counted out on receipt, so a slow describe pass does not keep its frames in the queue depth.
    safety.notify_frame_dequeued(jpeg_len(next->jpeg_bytes));
    safety.mark_consumer_unblocked();
    batch.push_back(std::move(*next));
    if (settings.scene_description) {
      if (batch.size() < kVisionBatchSize) continue;
      describe_pass(batch, 50, reporting, orchestrator, resources);
    } else if (!settings.scene_detection && batch.size() < kVisionBatchSize) {
      continue;
    }
    send_vision_batch(batch, output, safety, /*zero_size=*/false);
  }
  if (!batch.empty() && settings.scene_description) describe_pass(batch, 90, reporting, orchestrator, resources);
  // Leftovers are reported with size 0, full batches with their JPEG sizes. An empty batch makes
  // this a no-op.
  send_vision_batch(batch, output, safety, /*zero_size=*/true);
}

// --- Face stage ---

namespace {

// Single-precision arithmetic, as the detector's boxes are: 0.95 × 100 is
// exactly 95 there, one pixel more than in double precision.
std::uint32_t saturating_whole(float v) {
  if (!(v > 0.0F)) return 0;  // negative and NaN become 0
  // Converting a float beyond the target's range is undefined, so the range is tested first. The
  // literal rounds to 4294967296 as a float, and every float below that fits.
  if (v >= 4294967295.0F) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// centre·size − (extent·size)/2 floored at 0, whole, capped at size − 1.
std::uint32_t crop_edge(float centre, float extent, std::uint32_t size) {
  // Centre 0.5 and extent 0.25 at size 640 give 320 − 80 = 240; centre 0.05 and extent 0.2 give
  // −32, floored to 0.
  const float s = static_cast<float>(size);
  const std::uint32_t whole = saturating_whole(std::max(0.0F, centre * s - extent * s / 2.0F));
  // For size 0, size - 1 would wrap to the largest value, so that case is answered apart.
  return size == 0 ? 0 : std::min(whole, size - 1);
}

std::uint32_t crop_extent(float extent, std::uint32_t size) {
  return saturating_whole(extent * static_cast<float>(size));
}

}  // namespace

// The corner comes first, because the room left of the image beyond it limits the extent. Box
// (0.95, 0.5, 0.2, 0.5) in a 100 x 80 image gives x = 85 and y = 20; the width of 20 is cut to the
// 15 pixels that remain, and the height is 40.
FaceCrop face_crop_rect(std::span<const float> box, std::uint32_t width, std::uint32_t height) {
  // A box with too few values gives the all-zero crop, which face_consumer treats as nothing to
  // cut.
  if (box.size() < 4) return {};
  FaceCrop crop;
  crop.x = crop_edge(box[0], box[2], width);
  crop.y = crop_edge(box[1], box[3], height);
  crop.width = std::min(width > crop.x ? width - crop.x : 0, crop_extent(box[2], width));
  crop.height = std::min(height > crop.y ? height - crop.y : 0, crop_extent(box[3], height));
  return crop;
}

JpegStore thumbnail_store(std::optional<platform::shell::AppHandle> app) {
  // The closure owns the handle, so the pointer passed to put_jpeg stays valid as long as the
  // store exists; without a handle it passes null.
  return [app = std::move(app)](std::span<const std::uint8_t> bytes) -> Result<std::string> {
    return storage::put_jpeg(app ? &*app : nullptr, bytes);
  };
}

// Sends every record on except the one taken when the abort is seen. A missing JPEG, a failed
// decode or a failed detection leaves its faces as they arrived, while a detection that finds
// nobody sets an empty list.
void face_consumer(StageReceiver<PipelineFaceResult> input, ResultSender<PipelineFaceResult> output,
                   const CancelFlag& abort_flag, PipelineSafetyManager& safety, FaceFinder& detector,
                   const JpegStore& store, const runtime::ResourceManager* resources) {
  while (true) {
    auto next = input.channel().recv();
    if (!next) break;
    PipelineFaceResult record = std::move(*next);
    const std::uint64_t bytes = jpeg_len(record.jpeg_bytes);
    if (abort_requested(abort_flag)) {
      base::print_console_line("[Ingestion] Face consumer signaled to abort");
      safety.notify_frame_dequeued(bytes);
      break;
    }
    safety.notify_frame_dequeued(bytes);
    safety.mark_consumer_unblocked();
    if (record.jpeg_bytes) {
      auto decoded = image::decode_image(*record.jpeg_bytes);
      if (decoded) {
        auto found = detector.detect_faces(*decoded);
        if (found) {
          // Counts a detector run that succeeded, even one that found no face.
          if (resources) resources->record_face_use();
          std::vector<PipelineFaceDetection> faces;
          faces.reserve(found->size());
          for (auto& face : *found) {
            PipelineFaceDetection detection{.detection_id = base::uuid_v4(),
                                            .bbox = {face.box.begin(), face.box.end()},
                                            .embedding = std::move(face.embedding),
                                            .thumbnail_path = {},
                                            .cluster_id = std::nullopt,
                                            .confidence = face.score};
            // Measured on the decoded image, not on the record's width and height, because these
            // are the pixels that get cut.
            const FaceCrop rect = face_crop_rect(detection.bbox, decoded->width(), decoded->height());
            // A box under one pixel gets no thumbnail. Likewise, if cropping, encoding or storing
            // fails, the path stays empty and the face is still kept with its box and embedding.
            if (rect.width > 0 && rect.height > 0) {
              auto cut = image::crop(*decoded, rect.x, rect.y, rect.width, rect.height);
              if (cut) {
                auto jpeg = image::encode_jpeg(image::to_rgb8(*cut), 75);
                if (jpeg) {
                  if (auto path = store(*jpeg)) detection.thumbnail_path = std::move(*path);
                }
              }
            }
            faces.push_back(std::move(detection));
          }
          record.faces = std::move(faces);
        }
      }
    }
    (void)output.send(std::move(record), "face_processed", 0, safety);
  }
}

}  // namespace zarvo::ingestion::visual
