/*
 * Turns failed ffprobe runs into errors and completes a fresh probe with values held earlier. The
 * error builders differ in who hears of the failure: one reports through the job's context, one
 * prints to the console, and one only returns the error.
 */
#include "ingestion/steps/metadata_step_helpers.h"

#include <utility>

#include <fmt/format.h>

#include "base/console.h"
#include "ingestion/steps/input_messages.h"

namespace zarvo::ingestion::steps {
namespace {

// Presence alone decides: an engaged probed value wins whatever it holds. The held value is moved
// out, so it must not be read afterwards.
template <typename T>
void fill(std::optional<T>& probed, std::optional<T>& held) {
  if (!probed && held) probed = std::move(held);
}

}  // namespace

Error handle_ffprobe_runtime_error(const scheduler::IngestionContext& context, std::string_view error) {
  std::string message = map_ffprobe_runtime_error(context.video_path, error);
  context.emit_progress("metadata", message, std::nullopt);
  context.update_status(records::IngestionPhase::kPreprocessing, 0, message);
  return Error(std::move(message), ErrorKind::kIo);
}

Error ffprobe_json_error(std::string_view parse_error) {
  return Error(fmt::format("Failed to parse ffprobe json: {}", parse_error), ErrorKind::kParse);
}

Error handle_stream_probe_failure(std::string_view error) {
  base::print_console_line(
      fmt::format("[Metadata] Stream probe failed (can be normal for non-visual files): {}", error));
  return Error(fmt::format("Stream ffprobe failed: {}", error), ErrorKind::kIo);
}

// Fields are judged one by one, so the result can mix values from both records. A new optional
// field of VideoMetadata keeps its held value only if it gets a line here.
records::VideoMetadata merge_metadata(std::optional<records::VideoMetadata> held, records::VideoMetadata probed) {
  if (!held) return probed;
  // A probed 0 with a held 12 gives 12; a probed 8 with a held 12 stays 8.
  if (!(probed.duration > 0) && held->duration > 0) probed.duration = held->duration;
  fill(probed.file_size, held->file_size);
  fill(probed.width, held->width);
  fill(probed.height, held->height);
  fill(probed.bit_rate, held->bit_rate);
  fill(probed.recorded_at_confidence, held->recorded_at_confidence);
  fill(probed.title, held->title);
  fill(probed.category, held->category);
  fill(probed.description, held->description);
  fill(probed.tags, held->tags);
  fill(probed.codec_name, held->codec_name);
  fill(probed.pixel_format, held->pixel_format);
  fill(probed.recorded_at, held->recorded_at);
  fill(probed.recorded_at_source, held->recorded_at_source);
  fill(probed.original_metadata_json, held->original_metadata_json);
  fill(probed.rating, held->rating);
  return probed;
}

}  // namespace zarvo::ingestion::steps
