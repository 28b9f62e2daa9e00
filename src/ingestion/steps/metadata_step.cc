/*
 * Gathers a source video's metadata from ffprobe, an XMP sidecar and embedded cover art. process
 * checks the tools, probes only when the metadata already held has gaps, lets the sidecar
 * overwrite what is there, and extracts the pictures last. The sidecar has to follow the probe,
 * because it amends the metadata that the probe has put in the outputs. A failed probe ends the
 * step, while a sidecar or a single picture that cannot be used is passed over. A step that is
 * switched off still sets empty metadata, so readers of the outputs find a value.
 */
#include "ingestion/steps/metadata_step.h"

#include <sys/stat.h>

#include <charconv>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/debug_text.h"
#include "base/time.h"
#include "ingestion/steps/input_messages.h"
#include "ingestion/steps/metadata_step_helpers.h"
#include "ingestion/steps/metadata_step_xmp.h"
#include "media/audio_stream_selection.h"
#include "media/av_input.h"
#include "media/image_utils.h"
#include "media/rotation.h"
#include "media/source_bounds.h"
#include "media/tool_argument.h"
#include "media/tool_paths.h"
#include "media/tool_runner.h"
#include "storage/file_io.h"

namespace zarvo::ingestion::steps {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Width asked for in the stored data URL. The ffmpeg pass before it allows up to 1024 across, so
// the final size is made by the second resize.
constexpr std::uint32_t kCoverArtWidth = 420;
// XMP packets are kilobytes; tools that embed previews stay far below this.
constexpr std::uint64_t kMaxXmpSidecarBytes = std::uint64_t{16} << 20;

// A field that video_metadata_from_probe reads has to be named here, or ffprobe leaves it out of
// its answer.
const std::vector<std::string> kMetadataProbeArgs = {
    "-v", "error", "-show_entries",
    "stream=codec_type,width,height,codec_name,codec_tag_string,pix_fmt,bit_rate:format=duration,size,bit_rate:"
    "format_tags=title,genre,category,album,creation_time",
    "-of", "json"};
// Lists the video streams in full. ffprobe counts attached pictures among them and marks them in
// each stream's disposition.
const std::vector<std::string> kStreamProbeArgs = {"-v", "error", "-select_streams", "v", "-show_streams", "-of",
                                                   "json"};

void say(std::string_view line) { base::print_console_line(line); }

// The document, or the parser's own message.
std::expected<json, std::string> parse_json(std::string_view text) {
  // The parser throws on bad input; catching it here turns that into a value the callers can test.
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// An unsigned decimal text with an optional leading "+".
std::optional<std::uint64_t> parse_u64_text(const json* value) {
  // ffprobe writes bit rates, sizes and durations as JSON strings, so a JSON number is not taken
  // here.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view text = value->get_ref<const std::string&>();
  // One sign is dropped: "+128" gives 128, while "++128", "-5" and an empty text give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text has to be used up and fit: "12kb" stops at the k, and a number past 64 bits
  // sets ec. Both give none rather than a partial value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// The same rules as for the unsigned texts, for decimals and with a minus sign allowed: "+12.5"
// gives 12.5 and "N/A" gives none. from_chars ignores the locale, so the decimal sign is a point
// on any system.
std::optional<double> parse_f64_text(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

// The parser stores integers from zero up as unsigned and negative ones as signed. So 1920 passes
// the first test, -1 fails both, and 1920.0 is a float and gives none.
std::optional<std::uint64_t> non_negative_integer(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// The type is tested before the read because get throws on a value that is not a string; a null or
// a number counts as absent.
std::optional<std::string> text_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The pointer refers into `object`, so it is good only while the document lives. The number and
// text parsers above accept null, which lets a lookup be nested in them without a test of its own.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Preflight failures, unreadable sources and failed probes are shown to the
// user both as progress and as the job's status.
Error report_failure(const scheduler::IngestionContext& context, std::string message) {
  // Both reports use the message before the return moves it away.
  context.emit_progress("metadata", message, std::nullopt);
  context.update_status(records::IngestionPhase::kPreprocessing, 0, message);
  return Error(std::move(message), ErrorKind::kUnavailable);
}

void ensure_executable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  // A tool copied without its mode cannot run; the repair is best effort.
  if ((st.st_mode & 0111) == 0) (void)::chmod(path.c_str(), 0755);
}

// The first candidate that exists is the only one tried: if it cannot be read or parsed, the later
// ones are not looked at. What it states replaces the value held, and what it leaves out stays.
void apply_xmp_sidecar(const scheduler::IngestionContext& context) {
  say("[Metadata] Checking sidecars...");
  std::optional<fs::path> chosen;
  for (const fs::path& candidate : xmp_sidecar_candidates(context.video_path)) {
    say(fmt::format("[Metadata] Testing sidecar path: {}", base::debug_path(candidate)));
    // With an error code the lookup does not throw; a path that cannot be examined counts as
    // absent.
    std::error_code ec;
    if (fs::exists(candidate, ec)) {
      chosen = candidate;
      break;
    }
  }
  if (!chosen) return;
  say(fmt::format("[Metadata] Found XMP sidecar file: {}", base::debug_path(*chosen)));
  // The sidecar is whatever sits beside the video: only a regular file of a
  // sane size is read, so a FIFO cannot hold the job and a link to a device
  // cannot fill memory.
  // A sidecar that cannot be read ends the stage silently, as a bad one does.
  Result<std::string> read = storage::read_regular_file_bounded(chosen->native(), kMaxXmpSidecarBytes);
  if (!read) return;
  const std::string& xml = *read;
  say(fmt::format("[Metadata] Read XMP sidecar ({} bytes)", xml.size()));
  auto values = parse_xmp_sidecar(xml);
  if (!values) return;
  say("[Metadata] Parsed XMP sidecar");
  // Taken only after the file is read and parsed, so other nodes wait for no more than the
  // assignments.
  auto metadata = context.outputs->metadata.write();
  if (!metadata.value) return;
  if (values->rating) metadata.value->rating = values->rating;
  if (values->title) metadata.value->title = values->title;
  // The keyword list has no absent state of its own, so an empty one counts as not stated and the
  // earlier tags stay.
  if (!values->keywords.empty()) metadata.value->tags = values->keywords;
  if (values->description) metadata.value->description = values->description;
}

// A stated picture side as the decoder-thread choice takes it; 0 when the
// probe states none or one past what an int holds.
int picture_side(const json* value) {
  const std::optional<std::uint64_t> side = non_negative_integer(value);
  return side && *side <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? static_cast<int>(*side) : 0;
}

struct CoverArt {
  std::string data_url;
};

// An attached picture stream: its index and the size the probe states for
// it (0 when it states none).
struct AttachedPicture {
  // The stream's index in the whole file, which is what "-map 0:N" takes, not its position among
  // the pictures.
  std::int64_t index = 0;
  int width = 0;
  int height = 0;
};

// One attached picture as a data URL; every failure is reported and skips it.
// The child runs under the bounds of every child that decodes a source: a
// picture past the largest allowed is refused by its decoder, its threads
// follow the picture's size, and its address space is capped.
std::optional<CoverArt> extract_cover_art(const std::string& source, const AttachedPicture& picture,
                                          std::chrono::milliseconds limit) {
  const std::int64_t stream_index = picture.index;
  // Both are prepared before either is tested, so one report serves both failures; if both fail,
  // the command's message is shown.
  auto command = media::get_ffmpeg_async_command();
  auto input = media::tool_path_argument(source);
  if (!command || !input) {
    base::print_console_error_line(fmt::format("[Metadata] Failed to extract cover art: {}",
                                               !command ? command.error().message() : input.error().message()));
    return std::nullopt;
  }
  media::bound_tool_child(*command);
  command->arg("-y");
  // These must stand before "-i": ffmpeg applies an option to the next file named, so after it
  // they would no longer govern the decoding of the source.
  command->args(media::source_decode_arguments(media::decoder_threads_for(picture.width, picture.height)));
  // No hardware decoding flag: the picture is one frame.
  command->args({"-i", *input, "-map", fmt::format("0:{}", stream_index), "-c:v", "mjpeg", "-vf",
                 "scale='min(1024,iw)':-1", "-vframes", "1", "-q:v", "2", "-f", "image2pipe", "-vcodec", "mjpeg",
                 "-"});
  // The arguments ask for one JPEG on stdout, so there is no temporary file to clean up. The scale
  // only shrinks: a picture 3000 wide comes out at 1024, one 600 wide stays at 600.
  auto output = media::run_command_with_timeout(std::move(*command), limit);
  if (!output) {
    if (output.error().kind() == ErrorKind::kTimeout) {
      base::print_console_error_line("[Metadata] Cover art extraction timed out");
    } else {
      base::print_console_error_line(fmt::format("[Metadata] Failed to extract cover art: {}", output.error().message()));
    }
    return std::nullopt;
  }
  // A result only says that the child ran and ended, so its exit status is judged separately.
  if (!output->status.success()) {
    const std::string stderr_text = media::lossy_utf8(output->stderr_data);
    say(fmt::format("[Metadata] FFmpeg cover art extraction failed for stream {}: {}", stream_index,
                    media::decode_failure_cause(stderr_text).value_or(stderr_text)));
    return std::nullopt;
  }
  // ffmpeg can end with success and write no frame, which leaves nothing to convert.
  if (output->stdout_data.empty()) return std::nullopt;
  say(fmt::format("[Metadata] Extracting cover art from stream {} ({} bytes)...", stream_index,
                  output->stdout_data.size()));
  // The bytes are viewed, not copied, so `output` has to live until the conversion is done.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(output->stdout_data.data());
  auto url = media::resize_and_convert_to_data_url(std::span<const std::uint8_t>(bytes, output->stdout_data.size()),
                                                   kCoverArtWidth);
  if (!url) return std::nullopt;
  say(fmt::format("[Metadata] Cover art converted to data URL (len={})", url->size()));
  return CoverArt{std::move(*url)};
}

// Only the stream probe and the parsing of its answer can fail this stage; having no pictures, or
// none that can be extracted, is a success.
Status apply_cover_art(const scheduler::IngestionContext& context, std::chrono::milliseconds limit) {
  say("[Metadata] Probing streams for cover art...");
  auto probed = media::ffprobe_strict(context.video_path, kStreamProbeArgs);
  if (!probed) return std::unexpected(handle_stream_probe_failure(probed.error().message()));
  auto parsed = parse_json(*probed);
  if (!parsed) return make_error(parsed.error(), ErrorKind::kParse);
  const json doc = std::move(*parsed);
  // The listing holds the first video stream's rotation too: the proxy step
  // reads it from here instead of asking ffprobe again.
  media::remember_video_rotation(context.video_path, doc);
  std::vector<AttachedPicture> pictures;
  if (const json* streams = member(doc, "streams"); streams != nullptr && streams->is_array()) {
    for (const json& stream : *streams) {
      const json* disposition = member(stream, "disposition");
      const json* attached = disposition != nullptr ? member(*disposition, "attached_pic") : nullptr;
      // Cover art carries attached_pic 1. Ordinary video streams hold 0, and a stream without the
      // flag is passed over in the same way.
      if (attached == nullptr || !attached->is_number_integer() || attached->get<std::int64_t>() != 1) continue;
      // Without an index there is nothing for "-map" to name, so the picture is dropped; a missing
      // width or height merely becomes 0.
      if (auto index = non_negative_integer(member(stream, "index"))) {
        pictures.push_back(AttachedPicture{static_cast<std::int64_t>(*index), picture_side(member(stream, "width")),
                                           picture_side(member(stream, "height"))});
      }
    }
  }
  if (pictures.empty()) {
    say("[Metadata] No attached pictures found in streams.");
    return ok();
  }
  for (std::size_t k = 0; k < pictures.size(); ++k) {
    std::optional<CoverArt> art = extract_cover_art(context.video_path, pictures[k], limit);
    if (!art) continue;
    // k is the position in the listing, not a count of successes. If the first picture fails, a
    // later one still joins the candidates but does not become the thumbnail.
    if (k == 0) {
      context.outputs->thumbnail_path.set(art->data_url);
      context.outputs->candidate_thumbnails.push_back(records::CandidateThumbnail{art->data_url, 0.0});
      context.emit_progress("metadata", "Cover art extracted", std::nullopt);
    } else {
      context.outputs->candidate_thumbnails.push_back(records::CandidateThumbnail{art->data_url, 0.0});
    }
  }
  return ok();
}

}  // namespace

// Looks for the gaps that call for a probe. With a size of 1000 bytes and a duration of 12.5 but
// no width, the answer is true only when dimensions are required.
bool metadata_needs_probe(const std::optional<records::VideoMetadata>& held, bool require_dimensions) {
  if (!held) return true;
  if (!held->file_size || *held->file_size == 0) return true;
  // Written as a negation so that a NaN duration, for which every comparison is false, asks for a
  // probe too.
  if (!(held->duration > 0)) return true;
  if (require_dimensions && (!held->width || !held->height)) return true;
  return false;
}

// Builds the record from ffprobe's answer and one stat of the source. The stat steps in where the
// container states no creation time or no usable size; if it fails as well, those fields stay
// empty.
Result<records::VideoMetadata> video_metadata_from_probe(std::string_view probe_json, const std::string& source_path) {
  auto parsed = parse_json(probe_json);
  if (!parsed) return std::unexpected(ffprobe_json_error(parsed.error()));
  const json doc = std::move(*parsed);
  say("[Metadata] DEBUG: JSON parsed successfully.");
  const json* format = member(doc, "format");
  // A missing "format" is an error, whereas missing streams only leave the picture and audio
  // fields at their defaults.
  if (format == nullptr) return make_error("No format info", ErrorKind::kParse);
  say("[Metadata] Parsed ffprobe output. Merging...");

  records::VideoMetadata out;
  std::optional<std::uint64_t> stream_bit_rate;
  if (const json* streams = member(doc, "streams"); streams != nullptr && streams->is_array()) {
    for (const json& stream : *streams) {
      // The first video stream that states a width is the one described. One without it leaves
      // out.width empty, so the next video stream writes over its dimensions, codec and pixel
      // format.
      if (text_member(stream, "codec_type") == "video" && !out.width) {
        out.width = non_negative_integer(member(stream, "width"));
        out.height = non_negative_integer(member(stream, "height"));
        out.codec_name = text_member(stream, "codec_name");
        out.pixel_format = text_member(stream, "pix_fmt");
        if (auto rate = parse_u64_text(member(stream, "bit_rate"))) stream_bit_rate = rate;
        continue;
      }
      if (media::stream_value_is_decodable_audio(stream)) out.has_audio = true;
    }
  }
  // The video stream's own rate comes first; the container's rate covers all streams together and
  // stands in only when the stream states none.
  out.bit_rate = stream_bit_rate ? stream_bit_rate : parse_u64_text(member(*format, "bit_rate"));
  // 0.0 stands for an unknown duration, which metadata_needs_probe treats as a gap.
  out.duration = parse_f64_text(member(*format, "duration")).value_or(0.0);
  std::optional<std::string> creation_time;
  if (const json* tags = member(*format, "tags"); tags != nullptr && tags->is_object()) {
    out.title = text_member(*tags, "title");
    // The first key present decides, in this order. The search stops there even if its value is
    // not text, and the category then stays empty.
    for (const char* key : {"category", "genre", "album"}) {
      if (tags->contains(key)) {
        out.category = text_member(*tags, key);
        break;
      }
    }
    creation_time = text_member(*tags, "creation_time");
  }
  struct stat st {};
  const bool have_stat = ::stat(source_path.c_str(), &st) == 0;
  // Source and confidence are set together: 1.0 for a time the container states, 0.5 for the
  // file's modification time, which copying or editing can change, and 0.0 for none.
  if (creation_time) {
    out.recorded_at = std::move(creation_time);
    out.recorded_at_source = "container";
    out.recorded_at_confidence = 1.0;
  } else if (have_stat) {
    const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    out.recorded_at = base::to_rfc3339(base::SystemTime(since_epoch), base::SecondsFormat::kAutoSi);
    out.recorded_at_source = "mtime";
    out.recorded_at_confidence = 0.5;
  } else {
    out.recorded_at_source = "unknown";
    out.recorded_at_confidence = 0.0;
  }
  say("[Metadata] Reading filesystem size...");
  out.file_size = parse_u64_text(member(*format, "size"));
  if (!out.file_size && have_stat) out.file_size = static_cast<std::uint64_t>(st.st_size);
  // Kept word for word, so entries not read above remain available.
  out.original_metadata_json = std::string(probe_json);
  return out;
}

Status MetadataStep::process(scheduler::IngestionContext& context) const {
  if (!enabled_) {
    say("Skipping Metadata (flag disabled)");
    context.outputs->metadata.set(records::VideoMetadata{});
    return ok();
  }
  // Like the disabled step above, this replaces any metadata held from earlier with an empty
  // record.
  if (!context.options.parse_metadata_and_filename) {
    context.outputs->metadata.set(records::VideoMetadata{});
    return ok();
  }
  const bool needs_probe = metadata_needs_probe(context.outputs->metadata.get(), require_dimensions_);

  auto ffmpeg = media::get_ffmpeg_path_string();
  auto ffprobe = media::get_ffprobe_path_string();
  // A tool that could not be resolved becomes an empty path, which fails the test below and
  // appears as '' in the message.
  const std::string ffmpeg_path = ffmpeg ? *ffmpeg : std::string();
  const std::string ffprobe_path = ffprobe ? *ffprobe : std::string();
  // Tested even when no metadata probe is needed, because the cover art stage runs ffprobe and may
  // run ffmpeg. Empty paths are ruled out first and never reach the health checks.
  if (ffmpeg_path.empty() || ffprobe_path.empty() || !media::is_ffmpeg_path_healthy(ffmpeg_path) ||
      !media::is_ffprobe_path_healthy(ffprobe_path)) {
    std::string message = format_tool_unavailable_error(ffmpeg_path, ffprobe_path, "preflight validation failed");
    say(fmt::format("[Metadata][phase=preprocessing][tool=ffprobe][attempt=resolve][result=failure][error={}]",
                    message));
    return std::unexpected(report_failure(context, std::move(message)));
  }
  ensure_executable(ffmpeg_path);
  ensure_executable(ffprobe_path);

  if (needs_probe) {
    // Looking at the file first gives the user a plain reason, such as a missing path, before
    // ffprobe fails with a text of its own.
    if (auto issue = classify_input_path_issue(context.video_path)) {
      return std::unexpected(report_failure(context, std::move(*issue)));
    }
    say(fmt::format("[Metadata] Step Start: Probing metadata for {}", context.video_path));
    context.emit_progress("metadata", "Reading video details...", std::nullopt);
    say("[Metadata] Running ffprobe...");
    auto output = media::ffprobe_strict(context.video_path, kMetadataProbeArgs);
    if (!output) return std::unexpected(handle_ffprobe_runtime_error(context, output.error().message()));
    say("[Metadata] DEBUG: Parsing JSON...");
    ZARVO_ASSIGN_OR_RETURN(records::VideoMetadata probed, video_metadata_from_probe(*output, context.video_path));
    say("[Metadata] Writing metadata to output...");
    // Held to the end of the block, so taking the old metadata, merging and storing are one step
    // for other nodes. It must be released before apply_xmp_sidecar, which asks for write access
    // again.
    auto slot = context.outputs->metadata.write();
    std::optional<records::VideoMetadata> held = std::move(slot.value);
    slot.value = merge_metadata(std::move(held), std::move(probed));
  }
  apply_xmp_sidecar(context);
  // The status of this last stage is the step's: a failed stream probe fails the step although the
  // metadata is already stored.
  return apply_cover_art(context, settings_.cover_art_time_limit);
}

}  // namespace zarvo::ingestion::steps
