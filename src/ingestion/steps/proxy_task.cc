#include "ingestion/steps/proxy_task.h"

#include <sys/statvfs.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/debug_text.h"
#include "base/json/float_format.h"
#include "base/json/reader.h"
#include "base/log.h"
#include "base/unicode.h"
#include "ingestion/scheduler/ready_proxy.h"
#include "media/audio_stream_selection.h"
#include "media/av_input.h"
#include "media/rotation.h"
#include "media/source_bounds.h"
#include "media/tool_argument.h"
#include "media/tool_runner.h"
#include "records/job_status.h"
#include "storage/file_io.h"

namespace zarvo::ingestion::steps {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "zarvo::ingestion::steps::proxy_task";
constexpr std::string_view kGeneratingMessage = "Generating proxy video...";
// Words in a failed encode's error (ffmpeg's stream listing included) that
// point at the audio track or the stream mapping, which a video-only retry
// can get past.
constexpr std::string_view kAudioFailureWords[] = {
    "aac",    "sampling rate", "audio", "decoder", "Invalid data", "matches no streams",
    "Invalid argument"};

bool mentions_audio_failure(std::string_view text) {
  for (std::string_view word : kAudioFailureWords) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

bool names_full_disk(std::string_view text) { return text.find(kNoSpaceLeftOnDevice) != std::string_view::npos; }

// Bytes a writer may still add in `folder`'s file system; nothing when that
// cannot be told.
std::optional<std::uint64_t> free_bytes(const fs::path& folder) {
  struct statvfs stats {};
  if (::statvfs(folder.c_str(), &stats) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize;
}

// An encoder that exited cleanly can still have left a file no reader opens
// (a trailer that did not fit on the disk): the proxy counts only once
// FFmpeg opens it, since every later step reads it.
Status check_encoded_proxy(const fs::path& partial) {
  if (scheduler::is_valid_proxy_artifact(partial)) return ok();
  // Below this much room a muxer's last writes fail.
  constexpr std::uint64_t kFullDiskBytes = 4 * 1024 * 1024;
  std::optional<std::uint64_t> left = free_bytes(partial.parent_path());
  if (left && *left < kFullDiskBytes) {
    return make_errorf(ErrorKind::kIo, "the proxy it wrote cannot be read: {} ({} bytes free in {})",
                       kNoSpaceLeftOnDevice, *left, partial.parent_path().string());
  }
  return make_error("the proxy it wrote cannot be read (ffprobe validation failed)", ErrorKind::kIo);
}

Error canceled_error() { return Error(kProxyGenerationCanceled, ErrorKind::kCancelled); }

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The duration that progress percentages are computed against: the probed
// metadata's, or a strict probe's when that is missing or implausibly short.
// Every problem only disables the percentages (duration 0).
double duration_for_progress(scheduler::IngestionContext& context) {
  // Held across the fallback probe, so the metadata cannot change under it.
  auto metadata = context.outputs->metadata.read();
  double duration = 0;
  if (metadata.value) {
    ZARVO_INFO(kLogTarget, "[ProxyTask] Metadata found: duration={:.2f}s, has_audio={}",
               metadata.value->duration, metadata.value->has_audio);
    duration = metadata.value->duration;
  } else {
    ZARVO_WARN(kLogTarget, "[ProxyTask] No metadata available! Using recovery duration");
  }
  if (duration > 0.1) return duration;

  ZARVO_INFO(kLogTarget, "[ProxyTask] Duration too low ({}), retrying strict ffprobe probe",
             json::display_f64(duration));
  Result<std::string> probe = media::ffprobe_strict(
      context.video_path, {"-v", "error", "-print_format", "json", "-show_format", "-show_streams"});
  if (!probe) {
    ZARVO_WARN(kLogTarget, "[ProxyTask] Failed to get ffprobe data: {}, progress will be disabled",
               probe.error().message());
    return 0;
  }
  Result<nlohmann::json> parsed = json::parse(*probe);
  if (!parsed) {
    ZARVO_WARN(kLogTarget, "[ProxyTask] Failed to parse ffprobe JSON: {}, progress will be disabled",
               parsed.error().message());
    return 0;
  }
  auto format = parsed->find("format");
  if (!parsed->is_object() || format == parsed->end() || !format->is_object()) {
    ZARVO_WARN(kLogTarget, "[ProxyTask] No format section in ffprobe output");
    return 0;
  }
  auto text = format->find("duration");
  if (text == format->end() || !text->is_string()) {
    ZARVO_WARN(kLogTarget, "[ProxyTask] No duration found in format section");
    return 0;
  }
  const std::string& value = text->get_ref<const std::string&>();
  std::optional<double> seconds = parse_float_text(value);
  if (!seconds) {
    ZARVO_WARN(kLogTarget, "[ProxyTask] Failed to parse duration string: {}",
               value.empty() ? "cannot parse float from empty string" : "invalid float literal");
    return 0;
  }
  ZARVO_INFO(kLogTarget, "[ProxyTask] Using strict ffprobe duration: {:.2f}s", *seconds);
  return *seconds;
}

}  // namespace

ProxyEncodeSettings proxy_encode_settings(const std::optional<std::string>& proxy_profile) {
  if (proxy_profile == "higher_quality") return {1440, 30};
  if (proxy_profile == "faster") return {720, 24};
  return {1080, 24};
}

ProxyEncodeSettings cap_proxy_height_to_source(ProxyEncodeSettings settings,
                                               std::optional<std::uint64_t> source_display_height) {
  if (!source_display_height) return settings;
  const std::uint64_t even = *source_display_height & ~std::uint64_t{1};
  if (even >= 2 && even < settings.height) settings.height = static_cast<std::uint32_t>(even);
  return settings;
}

std::optional<std::uint64_t> source_display_height(const records::VideoMetadata& metadata,
                                                   std::int32_t rotation_degrees) {
  const bool quarter_turn = rotation_degrees == 90 || rotation_degrees == 270;
  return quarter_turn ? metadata.width : metadata.height;
}

// x264's "veryfast" stays although faster presets encode the demo clip's
// 360p proxy sooner (audio copied, load 17-55: veryfast 17-19 s and 5.0 MB,
// superfast 15 s and 6.4 MB, ultrafast 11-13 s and 9.0 MB): the prescan reads
// the proxy's keyframes and packet sizes, and both change its answers.
// Superfast gave false cuts on fixed cameras (3 on noisy ones, 3 on screen
// recordings, 1 on animation, 2 on a 10 fps camera that then lost its rare
// event route) and missed a 10 fps cut; ultrafast writes no keyframes at
// scene changes, so the candidates of edited proxies fell from 15/15, 14/14
// and 25/29 to none.
std::vector<std::string> proxy_base_args(const std::string& input, const ProxyEncodeSettings& settings) {
  std::vector<std::string> args = {"-y", "-analyzeduration", "100M", "-probesize", "100M", "-progress", "pipe:2"};
  // A stream whose parameter sets grow its pictures past the bound loses
  // those frames instead of taking gigabytes.
  const std::vector<std::string> bounds = media::source_decode_arguments(settings.decoder_threads);
  args.insert(args.end(), bounds.begin(), bounds.end());
  const std::vector<std::string> encode = {
          "-i",
          input,
          "-vf",
          fmt::format("scale=-2:{},fps={}", settings.height, settings.frame_rate),
          "-c:v",
          "libx264",
          "-crf",
          "28",
          "-preset",
          "veryfast",
          "-tune",
          "fastdecode"};
  args.insert(args.end(), encode.begin(), encode.end());
  return args;
}

namespace {

// The source's header read in process before ffmpeg starts: pictures past
// the bound, or a file that is no regular file or does not open in time, are
// refused here with their cause; the decoder's threads fit the pictures.
Result<ProxyEncodeSettings> bound_source_decode(const std::string& input, ProxyEncodeSettings settings) {
  ZARVO_ASSIGN_OR_RETURN(settings.decoder_threads, media::admit_source(input, kSourceRefusedLead));
  return settings;
}

// A header that states less than the pictures hold: a stream recorder's
// Matroska states no length, an MP4's header may say 1 s of 12, transport
// streams joined end to end state the first one's. The proxy holds every
// picture the source decoded to, with exact times, so the video's length is
// raised to where the proxy's pictures end and every later step samples up
// to there. Less than a second beyond the stated length (the last
// picture's span, an encoder's start offset) leaves it as stated: no sample
// falls there.
void extend_duration_to_proxy_pictures(scheduler::IngestionContext& context, const fs::path& proxy) {
  constexpr double kUnsampledSeconds = 1.0;
  const std::optional<double> pictures = media::stated_video_stream_seconds(proxy.string());
  if (!pictures) return;
  auto metadata = context.outputs->metadata.write();
  if (!metadata.value) return;
  const double stated = metadata.value->duration;
  if (std::isfinite(stated) && *pictures <= stated + kUnsampledSeconds) return;
  ZARVO_WARN(kLogTarget, "[ProxyTask] The source states {:.2f} s but its pictures run to {:.2f} s; its length is "
             "taken from the pictures",
             stated, *pictures);
  metadata.value->duration = *pictures;
}

}  // namespace

ProxyAudio proxy_audio_for(const std::optional<media::DecodableAudioStream>& stream) {
  if (!stream || !stream->codec_name || !stream->channels) return ProxyAudio::kEncode;
  const bool aac = base::eq_ignore_ascii_case(*stream->codec_name, "aac");
  return aac && *stream->channels >= 1 && *stream->channels <= 2 ? ProxyAudio::kCopy
                                                                 : ProxyAudio::kEncode;
}

std::vector<std::string> proxy_first_attempt_args(const std::vector<std::string>& base,
                                                  const std::optional<std::string>& audio_map,
                                                  const std::string& output, ProxyAudio audio) {
  std::vector<std::string> args = base;
  args.insert(args.end(), {"-map", "0:v:0"});
  if (audio_map && audio == ProxyAudio::kCopy) {
    args.insert(args.end(), {"-map", *audio_map, "-c:a", "copy"});
  } else if (audio_map) {
    args.insert(args.end(), {"-map", *audio_map, "-c:a", "aac", "-b:a", "96k", "-ac", "2"});
  } else {
    args.emplace_back("-an");
  }
  args.insert(args.end(), {"-movflags", "+faststart", "-f", "mp4", output});
  return args;
}

std::vector<std::string> proxy_retry_args(const std::vector<std::string>& base,
                                          const std::string& output) {
  std::vector<std::string> args = base;
  args.insert(args.end(), {"-map", "0:v:0", "-an", "-movflags", "+faststart", "-f", "mp4", output});
  return args;
}

fs::path proxy_output_path(const fs::path& app_data_dir, const std::string& video_id) {
  return app_data_dir / "proxies" / (video_id + ".mp4");
}

ProxyGenerator::ProxyGenerator(std::optional<std::string> configured_ffmpeg_path, std::string video_id,
                               std::optional<platform::shell::AppHandle> app,
                               std::shared_ptr<scheduler::JobRegistry> job_registry,
                               concurrency::CancelToken cancel, const concurrency::Clock& clock,
                               FfmpegRunTimings timings)
    : configured_ffmpeg_path_(std::move(configured_ffmpeg_path)), video_id_(std::move(video_id)),
      app_(std::move(app)), job_registry_(std::move(job_registry)), cancel_(std::move(cancel)),
      clock_(clock), timings_(timings) {}

void ProxyGenerator::report_progress(double percent) const {
  if (!job_registry_) return;
  std::optional<records::IngestionJobStatus> snapshot;
  (void)job_registry_->update(video_id_, [&](records::IngestionJobStatus& status) {
    status.phase = records::IngestionPhase::kProxy;
    status.progress = static_cast<std::uint8_t>(percent);
    status.message = std::string(kGeneratingMessage);
    snapshot = status;
  });
  if (!snapshot || !app_) return;
  // A lost status event must not stop the encode.
  (void)app_->emit("ingestion-status-update", records::to_json_value(*snapshot));
}

Status ProxyGenerator::run_attempt(const std::string& ffmpeg, const std::vector<std::string>& args,
                                   double total_duration) const {
  return run_ffmpeg_with_progress(
      ffmpeg, args, total_duration, cancel_, [this](double percent) { report_progress(percent); },
      clock_, timings_);
}

Status ProxyGenerator::generate_proxy(const fs::path& input, const fs::path& output,
                                      double total_duration,
                                      const ProxyEncodeSettings& settings) const {
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return base::debug_duration(std::chrono::steady_clock::now() - started);
  };
  ZARVO_ASSIGN_OR_RETURN(const std::string ffmpeg, resolve_ffmpeg_path(configured_ffmpeg_path_));
  const std::string input_text = input.string();
  const std::string output_text = output.string();
  if (!base::is_valid_utf8(input_text)) return make_error("Invalid source path", ErrorKind::kInvalidInput);
  if (!base::is_valid_utf8(output_text)) return make_error("Invalid output path", ErrorKind::kInvalidInput);
  ZARVO_INFO(kLogTarget, "[Proxy] Generating proxy (duration={:.2f}s): {} -> {}", total_duration,
             input_text, output_text);

  std::error_code ec;
  fs::create_directories(output.parent_path(), ec);
  if (ec) return std::unexpected(storage::fs_error(ec));

  // Paths reach ffmpeg as file: URLs so that a name is never read as a
  // protocol, a pattern or an option.
  ZARVO_ASSIGN_OR_RETURN(const std::string input_arg, media::tool_path_argument(input_text));
  const fs::path partial = output.parent_path() / (output.filename().string() + ".partial");
  ZARVO_ASSIGN_OR_RETURN(const std::string partial_arg, media::tool_path_argument(partial.string()));

  ZARVO_ASSIGN_OR_RETURN(const ProxyEncodeSettings bounded, bound_source_decode(input_text, settings));
  const std::vector<std::string> base = proxy_base_args(input_arg, bounded);
  const std::optional<media::DecodableAudioStream> audio =
      media::select_decodable_audio_stream(input_text, "Proxy");
  const std::optional<std::string> audio_map =
      audio ? std::optional<std::string>(audio->map) : std::nullopt;

  const ProxyAudio audio_mode = proxy_audio_for(audio);
  Status first = run_attempt(ffmpeg, proxy_first_attempt_args(base, audio_map, partial_arg, audio_mode),
                             total_duration);
  if (audio_mode == ProxyAudio::kCopy && !first && !cancel_.is_cancelled() &&
      mentions_audio_failure(first.error().message()) && !names_full_disk(first.error().message()) &&
      !media::names_decode_bound(first.error().message()) && !names_ended_encode(first.error().message())) {
    ZARVO_WARN(kLogTarget, "[Proxy] Copying the source's AAC audio failed; encoding it instead...");
    first = run_attempt(ffmpeg, proxy_first_attempt_args(base, audio_map, partial_arg), total_duration);
  }
  if (first) first = check_encoded_proxy(partial);
  if (first) {
    ZARVO_INFO(kLogTarget, "[Proxy] Proxy generated successfully in {}.", elapsed());
  } else {
    if (cancel_.is_cancelled()) {
      remove_quietly(partial);
      return std::unexpected(canceled_error());
    }
    const std::string& reason = first.error().message();
    // A retry without audio cannot get past a full disk (it would only fill
    // it again), nor past the decoder's bounds or an encode ended for a
    // stall or a flood.
    if (!mentions_audio_failure(reason) || names_full_disk(reason) || media::names_decode_bound(reason) ||
        names_ended_encode(reason)) {
      ZARVO_ERROR(kLogTarget, "[Proxy] FFmpeg proxy generation failed: {}", reason);
      remove_quietly(partial);
      return make_errorf(ErrorKind::kGeneric, "FFmpeg failed: {}", reason);
    }
    ZARVO_WARN(kLogTarget,
               "[Proxy] Initial proxy generation failed (likely audio or mapping error). Retrying "
               "without audio...");
    Status retry = run_attempt(ffmpeg, proxy_retry_args(base, partial_arg), total_duration);
    if (retry) retry = check_encoded_proxy(partial);
    if (!retry) {
      remove_quietly(partial);
      if (cancel_.is_cancelled()) return std::unexpected(canceled_error());
      return std::unexpected(retry.error().with_context("FFmpeg failed (retry without audio)"));
    }
    ZARVO_INFO(kLogTarget, "[Proxy] Proxy generated successfully (video-only) in {}", elapsed());
  }

  fs::rename(partial, output, ec);
  if (ec) {
    remove_quietly(partial);
    return std::unexpected(storage::fs_error(ec));
  }
  ZARVO_TRY(storage::sync_directory(output.parent_path()));
  const auto size = fs::file_size(output, ec);
  if (ec) return std::unexpected(storage::fs_error(ec));
  ZARVO_INFO(kLogTarget, "[Proxy] Proxy final size: {} bytes", size);
  return ok();
}

Status run_proxy_task(scheduler::IngestionContext& context, const std::string& video_id) {
  ZARVO_INFO(kLogTarget, "[ProxyTask] Starting proxy check for {}", video_id);
  if (!context.app_handle) return make_error("AppHandle missing in context");
  ZARVO_ASSIGN_OR_RETURN(const fs::path data_dir, context.app_handle->app_data_dir());
  const fs::path output = proxy_output_path(data_dir, video_id);

  ZARVO_ASSIGN_OR_RETURN(std::optional<std::string> reused,
                         context.try_stage_ready_proxy_from_any_db_source());
  if (reused) {
    ZARVO_INFO(kLogTarget,
               "[ProxyTask] Proxy already exists and is valid for {}, skipping generation.", video_id);
    extend_duration_to_proxy_pictures(context, *reused);
    context.emit_progress("proxy", "Proxy already exists, skipping...", 100);
    return ok();
  }

  context.update_status(records::IngestionPhase::kProxy, 0, kGeneratingMessage);
  // Only a thumbnail readable at once: a busy slot skips this event rather
  // than hold the encode up.
  bool has_thumbnail = false;
  if (auto thumbnail = context.outputs->thumbnail_path.try_read()) has_thumbnail = thumbnail->value.has_value();
  if (has_thumbnail) context.emit_progress("proxy", kGeneratingMessage, 0);

  const double duration = duration_for_progress(context);
  ZARVO_INFO(kLogTarget, "[ProxyTask] Final total duration for progress: {:.2f}s", duration);

  ProxyEncodeSettings settings = proxy_encode_settings(context.options.proxy_profile);
  {
    std::optional<records::VideoMetadata> metadata = context.outputs->metadata.get();
    if (metadata && (metadata->height || metadata->width)) {
      const std::int32_t rotation = media::get_video_rotation_degrees(context.video_path);
      const std::uint32_t profile_height = settings.height;
      settings = cap_proxy_height_to_source(settings, source_display_height(*metadata, rotation));
      if (settings.height != profile_height) {
        ZARVO_INFO(kLogTarget, "[ProxyTask] Source is {}px high; proxy keeps it instead of {}px",
                   settings.height, profile_height);
      }
    }
  }
  ProxyGenerator generator(context.configured_ffmpeg_path->get(), video_id, context.app_handle,
                           context.job_registry, context.cancel, concurrency::RealClock::instance(),
                           proxy_run_timings());
  ZARVO_TRY(generator.generate_proxy(context.video_path, output, duration, settings));
  ZARVO_TRY(context.outputs->stage_proxy_artifact(output));
  extend_duration_to_proxy_pictures(context, output);

  ZARVO_INFO(kLogTarget, "[ProxyTask] Proxy generated and staged for persistence for video {}",
             video_id);
  context.update_status(records::IngestionPhase::kProxy, 100, "Proxy generation complete");
  return ok();
}

}  // namespace zarvo::ingestion::steps
