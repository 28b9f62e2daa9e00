#include "ingestion/visual/planned_frame_decode.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "base/log.h"
#include "ingestion/visual/av_handles.h"

namespace zarvo::ingestion::visual {
namespace {

constexpr std::string_view kLogTarget = "app_lib::ingestion::runtime::optimized_pipeline";

// ffmpeg's command line moves its seek back for demuxers that seek by
// decode time when a stream reorders its pictures; the read seeks where it
// does.
bool seeks_by_decode_time(const AVFormatContext& input) {
  if ((input.iformat->flags & AVFMT_SEEK_TO_PTS) != 0) return false;
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    if (input.streams[i]->codecpar->video_delay > 0) return true;
  }
  return false;
}

// Without an index the keyframe a seek lands on is unknown: the read seeks
// only over a stretch longer than a keyframe interval of x264's default
// (250 pictures at 25 per second), which would cost more to decode through
// than the decode from that keyframe on.
constexpr double kUnindexedSeekGapSecs = 10.0;

}  // namespace

Result<PlannedFrameDecode> PlannedFrameDecode::open(std::string_view video_path) {
  const std::string lead = fmt::format("Could not read {}", video_path);
  ZARVO_ASSIGN_OR_RETURN(media::InputPtr input, media::open_local_media(video_path, lead));
  AVStream* stream = media::first_video_stream(*input);
  if (stream == nullptr) return make_errorf(ErrorKind::kInvalidInput, "{}: no video stream", lead);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i] != stream) input->streams[i]->discard = AVDISCARD_ALL;
  }
  auto decoder = media::open_picture_decoder(*stream, /*export_motion_vectors=*/false);
  if (!decoder) return make_errorf(decoder.error().kind(), "{}: {}", lead, decoder.error().message());
  return PlannedFrameDecode(std::string(video_path), std::move(input), std::move(*decoder), stream->index);
}

void PlannedFrameDecode::run(ExtractionFrameTap& tap, const std::function<bool()>& stop) {
  AVFormatContext& input = *input_;
  AVStream& stream = *input.streams[stream_index_];
  const AVRational tb = stream.time_base;
  const std::int64_t container_start_us = input.start_time == AV_NOPTS_VALUE ? 0 : input.start_time;
  const bool by_decode_time = seeks_by_decode_time(input);
  tap.begin_stream(tb.num, tb.den, container_start_us, true);

  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) {
    ZARVO_WARN(kLogTarget, "Planned frame decode of {}: out of memory", path_);
    tap.finish(false);
    return;
  }
  auto drain = [&] {
    while (avcodec_receive_frame(decoder_.get(), frame.get()) >= 0) {
      // ffmpeg's command line takes the best-effort time as the picture's
      // presentation time.
      if (frame->best_effort_timestamp != AV_NOPTS_VALUE) tap.offer(*frame, frame->best_effort_timestamp);
      av_frame_unref(frame.get());
    }
  };

  // Where the read is: the file position of the last packet read and the
  // latest presentation time among them (microseconds on the container's
  // clock), to tell whether a seek would skip anything.
  std::int64_t read_position = -1;
  std::optional<std::int64_t> read_us;
  std::optional<double> considered;  // the wanted time the last seek decision was for
  for (;;) {
    if (stop()) {
      tap.finish(false);
      return;
    }
    const std::optional<double> wanted = tap.next_wanted_time();
    if (!wanted) {
      tap.finish(false);
      return;
    }
    if (!considered || *considered != *wanted) {
      considered = wanted;
      const std::int64_t seek_us = extraction_seek_point_us(*wanted, container_start_us, by_decode_time);
      // The seek's landing keyframe, when the index knows it: seeking pays
      // only when it lies past what was read (the file's first keyframe is
      // where the read began).
      bool ahead = false;
      if (avformat_index_get_entries_count(&stream) > 0) {
        const std::int64_t ts = av_rescale_q(seek_us, AV_TIME_BASE_Q, tb);
        const int at = av_index_search_timestamp(&stream, ts, AVSEEK_FLAG_BACKWARD);
        const AVIndexEntry* entry = at > 0 ? avformat_index_get_entry(&stream, at) : nullptr;
        ahead = entry != nullptr && entry->pos > read_position;
      } else {
        ahead = read_us && static_cast<double>(seek_us - *read_us) / 1e6 > kUnindexedSeekGapSecs;
      }
      if (ahead) {
        const int sought = avformat_seek_file(&input, -1, std::numeric_limits<std::int64_t>::min(), seek_us,
                                              seek_us, 0);
        if (sought < 0) {
          // Where the read stands now is unknown: the times left are the
          // reader's to extract.
          ZARVO_WARN(kLogTarget, "Planned frame decode of {} could not seek to {:.3f}s: {}", path_,
                     static_cast<double>(seek_us) / 1e6, av_error_text(sought));
          tap.finish(false);
          return;
        }
        avcodec_flush_buffers(decoder_.get());
        tap.restart_after_seek();
        ZARVO_DEBUG(kLogTarget, "Planned frame decode of {} sought to {:.3f}s for the frame at {:.3f}s", path_,
                    static_cast<double>(seek_us) / 1e6, *wanted);
      }
    }

    const int rc = av_read_frame(&input, packet.get());
    if (rc == AVERROR_EOF) {
      avcodec_send_packet(decoder_.get(), nullptr);
      drain();
      tap.finish(true);
      return;
    }
    if (rc < 0) {
      ZARVO_WARN(kLogTarget, "Planned frame decode stopped reading {}: {}", path_, av_error_text(rc));
      tap.finish(false);
      return;
    }
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> unref(packet.get(), av_packet_unref);
    if (packet->stream_index != stream_index_) continue;
    if (packet->pos >= 0) read_position = std::max(read_position, packet->pos);
    if (packet->pts != AV_NOPTS_VALUE) {
      const std::int64_t us = av_rescale_q(packet->pts, tb, AV_TIME_BASE_Q);
      read_us = read_us ? std::max(*read_us, us) : us;
    }
    // A packet the decoder refuses costs the pictures that depend on it;
    // the tap then serves the times from the pictures that follow, as the
    // extraction's decode would.
    (void)avcodec_send_packet(decoder_.get(), packet.get());
    drain();
  }
}

Result<std::vector<double>> decode_few_frames(
    std::string_view video_path, std::span<const double> times,
    const std::function<void(double seconds, const SharedJpeg& jpeg)>& on_frame, const std::function<bool()>& stop) {
  std::vector<double> distinct = distinct_sample_times(times);
  std::vector<double> unserved;
  if (distinct.empty()) return unserved;
  ZARVO_ASSIGN_OR_RETURN(PlannedFrameDecode decode, PlannedFrameDecode::open(video_path));
  // Room for a picture per time: the tap then never waits for a reader, and
  // the decode and the reading can both run here, one after the other.
  const std::size_t capacity = distinct.size();
  ExtractionFrameTap tap(std::move(distinct), std::make_shared<std::atomic<bool>>(false), capacity);
  decode.run(tap, stop);
  for (;;) {
    Result<std::optional<ExtractionFrameTap::Delivery>> next = tap.next();
    // Only an abort fails a read, and this tap's flag is never raised.
    if (!next || !*next) break;
    const ExtractionFrameTap::Delivery& delivery = **next;
    for (std::size_t i = delivery.first; i < delivery.first + delivery.count; ++i) {
      if (delivery.jpeg) {
        on_frame(tap.times()[i], delivery.jpeg);
      } else {
        unserved.push_back(tap.times()[i]);
      }
    }
  }
  return unserved;
}

}  // namespace zarvo::ingestion::visual
