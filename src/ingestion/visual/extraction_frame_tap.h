// Lets a reader of frames at planned times take them from a decode that runs
// anyway instead of reading the video a second time: the sparse image-text
// sampler from the decode producer's, the moment prescan's sample grid from
// the compressed stream read's. The producer offers every decoded frame; the
// tap keeps those that the planned times select, exactly as a per-time
// ffmpeg extraction would select and encode them, and hands them over in
// time order through a short queue, so frames flow to the reader while the
// producer decodes and are never all held at once. Times the producer
// cannot serve faithfully (before its first frame when it did not start at
// the file's start, or beyond where it stopped or failed) come back
// unserved and the reader extracts them itself; times past the last frame
// of a file decoded to its end are served as the extraction's retry serves
// them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "ingestion/visual/frame_sharing.h"
#include "ingestion/visual/siglip_sampling.h"

struct AVFrame;

namespace zarvo::ingestion::visual {

// The times a batch extraction takes: ascending, NaN last, one per frame key.
std::vector<double> distinct_sample_times(std::span<const double> times);

// The JPEG a one-frame ffmpeg extraction writes for this decoded frame:
// converted to full-range 4:2:0 and encoded as MJPEG at quality scale 2.
[[nodiscard]] Result<SharedJpeg> encode_frame_as_extracted_jpeg(const AVFrame& frame, int time_base_num,
                                                                int time_base_den);

// Where the one-frame extraction of `seconds` seeks its input, in
// microseconds on the container's clock, as ffmpeg computes it: the coarse
// seek ("-ss <t - 1>" before the input, none below 0) from the container's
// start, less ffmpeg's margin of 3/23 s when the demuxer seeks by decode
// time and a stream reorders its pictures.
std::int64_t extraction_seek_point_us(double seconds, std::int64_t container_start_us,
                                      bool demuxer_seeks_by_decode_time);

class ExtractionFrameTap {
 public:
  // Consecutive planned times [first, first + count) that one frame serves
  // (jpeg set) or that the reader must extract itself (jpeg empty).
  struct Delivery {
    std::size_t first = 0;
    std::size_t count = 0;
    SharedJpeg jpeg;
  };

  // `times` as distinct_sample_times returns them. The abort flag bounds
  // every wait on either side.
  ExtractionFrameTap(std::vector<double> times, CancelFlag abort_flag, std::size_t capacity = 4);
  ~ExtractionFrameTap();
  ExtractionFrameTap(const ExtractionFrameTap&) = delete;
  ExtractionFrameTap& operator=(const ExtractionFrameTap&) = delete;

  const std::vector<double>& times() const { return times_; }

  // Producer side, from one thread. begin_stream comes before any offer:
  // the stream's time base, the container's start in microseconds, and
  // whether decoding began at the file's start (no seek).
  void begin_stream(int time_base_num, int time_base_den, std::int64_t container_start_us, bool from_file_start);
  // `pts` is the frame's presentation time in the stream's time base, in
  // decode output order. Blocks while the queue is full, until the reader
  // takes a frame, closes the tap or the run aborts.
  void offer(const AVFrame& frame, std::int64_t pts);
  // The earliest planned time no offer has served or handed over yet: where
  // a producer that may seek needs its next picture. None once every time
  // was offered for.
  std::optional<double> next_wanted_time() const;
  // The producer seeked: the next offered frame is the first of a decode
  // that began at a keyframe, and is treated as after begin_stream with
  // `from_file_start` false (times up to it are left unserved; the retry
  // frame of a time past the last frame is kept again from it on).
  void restart_after_seek();
  // No more frames; only the first call counts. After a decode that ran to
  // the end of the file (and drained its decoder), a time past the last
  // frame is served as the extraction serves it: by the first frame at
  // least 0.35 s before it. Everything else not served is left to the
  // reader.
  void finish(bool reached_end_of_file = false);

  // Reader side, from one thread. The next delivery in time order, its JPEG
  // encoded on this thread; nullopt once every planned time was delivered;
  // "Canceled by user" on abort.
  [[nodiscard]] Result<std::optional<Delivery>> next();
  // The reader needs no more frames; the producer's offers become no-ops.
  void close();

 private:
  struct Pending {
    std::size_t first = 0;
    std::size_t count = 0;
    AVFrame* frame = nullptr;  // owned; null for unserved times
    int time_base_num = 1;
    int time_base_den = 1;
  };
  bool aborted() const { return abort_flag_ && abort_flag_->load(std::memory_order_acquire); }
  void push(Pending pending);
  static void free_pending(Pending& pending);

  const std::vector<double> times_;
  const CancelFlag abort_flag_;
  const std::size_t capacity_;

  // Producer-only state.
  std::vector<std::int64_t> thresholds_;  // first pts that selects each time
  std::vector<std::int64_t> backseek_thresholds_;  // the same for the extraction's retry
  // The first frame at or after each pending time's retry threshold, kept
  // until the time is served: a time past the last frame needs it.
  std::deque<std::pair<std::size_t, AVFrame*>> backseek_frames_;
  std::size_t next_backseek_ = 0;
  std::int64_t first_pts_ = 0;
  std::size_t next_offer_ = 0;
  bool seen_frame_ = false;
  bool from_file_start_ = true;
  int time_base_num_ = 1;
  int time_base_den_ = 1;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Pending> queue_;  // guarded by mu_
  bool finished_ = false;      // guarded by mu_
  bool finish_called_ = false;  // producer-only
  bool closed_ = false;        // guarded by mu_
  std::size_t next_delivery_ = 0;  // reader-only
};

}  // namespace zarvo::ingestion::visual
