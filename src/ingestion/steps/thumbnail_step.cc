/*
 * Fills the run's thumbnail path by trying picture sources in order, each sent through
 * store_scaled so that a picture that cannot be read, scaled or stored counts as the same kind of
 * failure. The first location that succeeds is published in the shared outputs, both as the
 * thumbnail and as a timestamped candidate. Failures are printed and end in success.
 */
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

// Scales and stores a picture: where it was stored, or why there is none.
Result<std::string> store_scaled(const scheduler::IngestionContext& context, const Result<std::string>& picture) {
  // Taking the whole Result lets process pass a source's answer straight in; its error comes back
  // unchanged.
  if (!picture) return std::unexpected(picture.error());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(picture->data());
  auto scaled = media::resize_and_get_bytes(std::span<const std::uint8_t>(bytes, picture->size()), kThumbnailWidth);
  if (!scaled) return std::unexpected(scaled.error());
  const platform::shell::AppHandle* app = context.app_handle ? &*context.app_handle : nullptr;
  return storage::put_jpeg(app, *scaled);
}

}  // namespace

// Exactly 2.0 s still gives 0; a 10 s video gives 5.0.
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

  // Stays 0.0 when the system preview is used; only the fallback frame has a known time.
  double timestamp = 0.0;
  Result<std::string> location = store_scaled(context, media::generate_thumbnail_bytes(context.video_path));
  if (!location) {
    double duration = 0.0;
    // Without metadata the duration stays 0, so the frame at the start is taken.
    if (auto metadata = context.outputs->metadata.get()) duration = metadata->duration;
    timestamp = fallback_thumbnail_time(duration);
    location = store_scaled(context, media::extract_frame_bytes(context.video_path, timestamp));
  }
  // The video goes on without one (the library shows a placeholder); the
  // line says why, a frame that could not be taken or stored.
  if (!location) {
    base::print_console_error_line(
        fmt::format("[Thumbnail] No thumbnail for this video: {}", location.error().message()));
    return ok();
  }

  context.outputs->thumbnail_path.set(*location);
  {
    // One lock covers both search and append, so the same path cannot slip in between; the block
    // releases it before the progress event.
    auto candidates = context.outputs->candidate_thumbnails.lock();
    bool present = false;
    for (const records::CandidateThumbnail& c : candidates.value) present = present || c.path == *location;
    if (!present) candidates.value.push_back(records::CandidateThumbnail{*location, timestamp});
  }
  context.emit_progress("thumbnail", "Thumbnail extracted", std::nullopt);
  return ok();
}

}  // namespace zarvo::ingestion::steps
