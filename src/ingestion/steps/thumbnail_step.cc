#include "ingestion/steps/thumbnail_step.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "base/console.h"
#include "media/frame_extract.h"
#include "media/image_utils.h"
#include "media/native_services.h"
#include "storage/artifact_store.h"

namespace zarvo::ingestion::steps {
namespace {

// Scales and stores a picture; none on any failure (the caller moves on).
std::optional<std::string> store_scaled(const scheduler::IngestionContext& context, const Result<std::string>& picture) {
  if (!picture) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(picture->data());
  auto scaled = media::resize_and_get_bytes(std::span<const std::uint8_t>(bytes, picture->size()), kThumbnailWidth);
  if (!scaled) return std::nullopt;
  const platform::shell::AppHandle* app = context.app_handle ? &*context.app_handle : nullptr;
  auto stored = storage::put_jpeg(app, *scaled);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

}  // namespace

double fallback_thumbnail_time(double duration) { return duration > 2.0 ? duration / 2.0 : 0.0; }

Status ThumbnailStep::process(scheduler::IngestionContext& context) const {
  if (!enabled_) {
    base::print_console_line("Skipping Thumbnail (flag disabled)");
    return ok();
  }
  if (auto existing = context.outputs->thumbnail_path.get()) {
    base::print_console_line(
        fmt::format("Thumbnail already exists (len={}), skipping generation", existing->size()));
    return ok();
  }
  context.emit_progress("thumbnail", "Creating thumbnail...", std::nullopt);

  double timestamp = 0.0;
  std::optional<std::string> location = store_scaled(context, media::generate_thumbnail_bytes(context.video_path));
  if (!location) {
    double duration = 0.0;
    if (auto metadata = context.outputs->metadata.get()) duration = metadata->duration;
    timestamp = fallback_thumbnail_time(duration);
    location = store_scaled(context, media::extract_frame_bytes(context.video_path, timestamp));
  }
  if (!location) return ok();

  context.outputs->thumbnail_path.set(*location);
  {
    auto candidates = context.outputs->candidate_thumbnails.lock();
    bool present = false;
    for (const records::CandidateThumbnail& c : candidates.value) present = present || c.path == *location;
    if (!present) candidates.value.push_back(records::CandidateThumbnail{*location, timestamp});
  }
  context.emit_progress("thumbnail", "Thumbnail extracted", std::nullopt);
  return ok();
}

}  // namespace zarvo::ingestion::steps
