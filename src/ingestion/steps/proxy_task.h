// The body of the "Proxy" graph node: reuse the video's recorded ready proxy,
// or encode a small H.264 copy of the source into the application data
// folder (proxies/{video id}.mp4) and stage it in the run's outputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "concurrency/cancel_token.h"
#include "concurrency/clock.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/steps/proxy_generator.h"
#include "media/audio_stream_selection.h"
#include "platform/shell/app_handle.h"

namespace zarvo::ingestion::steps {

// "Proxy generation canceled: Canceled by user": the error of a cancelled
// encode, in either attempt.
inline constexpr const char* kProxyGenerationCanceled = "Proxy generation canceled: Canceled by user";
// What a source refused before its proxy is encoded leads with: its pictures
// past the bound ("The video is refused: pictures of WxH are larger than
// ..."), or a path that is no regular file. ostrevane's check before a run
// refuses such a file with the same words.
inline constexpr const char* kSourceRefusedLead = "The video is refused";

struct ProxyEncodeSettings {
  std::uint32_t height = 1080;
  std::uint32_t frame_rate = 24;
  // The source decoder's threads (media::decoder_threads_for the source's
  // pictures); 0 leaves ffmpeg's choice.
  int decoder_threads = 0;
  friend bool operator==(const ProxyEncodeSettings&, const ProxyEncodeSettings&) = default;
};

// 1440p30 for "higher_quality", 720p24 for "faster", otherwise 1080p24.
ProxyEncodeSettings proxy_encode_settings(const std::optional<std::string>& proxy_profile);

// The proxy is meant to be smaller than its source: a source whose displayed
// height is known and below the profile's keeps that height (rounded down to
// an even number for 4:2:0), instead of being enlarged. Unknown or tiny
// heights leave the profile's height.
ProxyEncodeSettings cap_proxy_height_to_source(ProxyEncodeSettings settings,
                                               std::optional<std::uint64_t> source_display_height);

// The height a viewer sees: the coded height, or the coded width for a
// quarter-turn rotation. Absent when the needed dimension is unknown.
std::optional<std::uint64_t> source_display_height(const records::VideoMetadata& metadata,
                                                   std::int32_t rotation_degrees);

// The arguments every attempt starts with: the 19 of the encode, with the
// source decoder's picture bound ("-max_pixels") and, when set, its threads
// before the input.
std::vector<std::string> proxy_base_args(const std::string& input, const ProxyEncodeSettings& settings);
// How the first attempt carries the chosen audio stream.
enum class ProxyAudio {
  kEncode,  // as stereo AAC at 96 kbit/s
  kCopy,    // as it is: the source's stream is already what the proxy carries
};

// kCopy for an AAC stream of one or two channels, which plays wherever the
// proxy plays. Encoding it again cost most of a 360p proxy's wall time: the
// audio encoder runs on ffmpeg's one transcoding thread while x264 waits
// (5 minutes of sound, 8-9 s of one core; the demo clip's whole proxy 27-35 s
// against 17-19 s with the audio copied, load 19-48).
ProxyAudio proxy_audio_for(const std::optional<media::DecodableAudioStream>& stream);

// Base, the first video stream, the audio map as stereo AAC at 96 kbit/s or
// copied (or "-an" without one), then the MP4 output.
std::vector<std::string> proxy_first_attempt_args(const std::vector<std::string>& base,
                                                  const std::optional<std::string>& audio_map,
                                                  const std::string& output,
                                                  ProxyAudio audio = ProxyAudio::kEncode);
// Base, the first video stream, no audio, the MP4 output.
std::vector<std::string> proxy_retry_args(const std::vector<std::string>& base,
                                          const std::string& output);

// Where a video's proxy lives under the application data folder.
std::filesystem::path proxy_output_path(const std::filesystem::path& app_data_dir,
                                        const std::string& video_id);

// Encodes one job's proxy. Built per run; reports percentages into the job
// registry entry of the video and honours the job's cancellation.
class ProxyGenerator {
 public:
  ProxyGenerator(std::optional<std::string> configured_ffmpeg_path, std::string video_id,
                 std::optional<platform::shell::AppHandle> app,
                 std::shared_ptr<scheduler::JobRegistry> job_registry,
                 concurrency::CancelToken cancel,
                 const concurrency::Clock& clock = concurrency::RealClock::instance(),
                 FfmpegRunTimings timings = {});

  // Succeeds once the MP4 exists at `output`. The encoder writes to a
  // temporary file beside it that is renamed into place only when ffprobe
  // reads it, and removed on failure, so `output` never holds a partial
  // file. A stream-copied audio track that fails is encoded instead before
  // the retry without audio; a full disk is not retried.
  Status generate_proxy(const std::filesystem::path& input, const std::filesystem::path& output,
                        double total_duration, const ProxyEncodeSettings& settings) const;

  // The percentage callback: sets the video's registry entry to phase
  // proxy with the whole percent and "Generating proxy video...", and sends
  // "ingestion-status-update"; nothing when the video is not registered.
  void report_progress(double percent) const;

 private:
  Status run_attempt(const std::string& ffmpeg, const std::vector<std::string>& args,
                     double total_duration) const;

  std::optional<std::string> configured_ffmpeg_path_;
  std::string video_id_;
  std::optional<platform::shell::AppHandle> app_;
  std::shared_ptr<scheduler::JobRegistry> job_registry_;
  concurrency::CancelToken cancel_;
  const concurrency::Clock& clock_;
  FfmpegRunTimings timings_;
};

// The "Proxy" node's body for `video_id`, on the job's context.
Status run_proxy_task(scheduler::IngestionContext& context, const std::string& video_id);

}  // namespace zarvo::ingestion::steps
