/*
 * Plans which moments of a video are sampled for SigLIP and fetches those frames as JPEG. The plan
 * mixes a regular cadence with points around candidate moments, clamps, sorts and merges them, and
 * thins sparse plans to a fixed size. Collection decodes the file once on a second thread while
 * the calling thread encodes, filters and labels the pictures in time order. Times that decode
 * cannot serve are extracted one by one by ffmpeg children, which are also the fallback when no
 * thread can be started. Cancellation is polled throughout and ends the run as an error.
 */
#include "ingestion/visual/siglip_sampling.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "concurrency/thread.h"
#include "ingestion/visual/extraction_frame_tap.h"
#include "ingestion/visual/planned_frame_decode.h"
#include "ingestion/visual/visual_prefilter.h"
#include "media/frame_extract.h"

namespace zarvo::ingestion::visual {
namespace {

constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;
constexpr std::uint64_t kTiB = 1024ULL * kGiB;
constexpr double kShortShotSecs = 4.0;
constexpr double kShotStepSecs = 0.25;
constexpr double kDenseWindowSecs = 6.0;
constexpr double kDenseWindowStepSecs = 1.5;
constexpr double kAnchorMatchSecs = 0.001;
// At the video's end itself no frame is on screen any more; a plan that runs
// to the end samples this much before it instead.
constexpr double kLastSampleLeadSecs = 0.1;

// Needs n of at least 2, as it divides by n - 1. For three picks out of ten items the indexes are
// 0, 5 (4.5 rounded up) and 9, so both ends are included.
std::size_t uniform_index(std::size_t i, std::size_t n, std::size_t last) {
  const double at = std::round((static_cast<double>(i) / static_cast<double>(n - 1)) * static_cast<double>(last));
  return std::min(static_cast<std::size_t>(at), last);
}

template <typename T>
std::vector<T> select_uniform(std::span<const T> items, std::size_t n) {
  // Zero means no limit here and not an empty result, so callers that compute n must keep it above
  // zero when they want a cap.
  if (n == 0 || n >= items.size()) return {items.begin(), items.end()};
  const std::size_t last = items.size() - 1;
  // A single pick takes the middle item: of four items, index 1.5 rounds to 2.
  if (n == 1) return {items[static_cast<std::size_t>(std::round(static_cast<double>(last) * 0.5))]};
  std::vector<T> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(items[uniform_index(i, n, last)]);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// -1, 0, 1 with every NaN after every number: a strict weak order, unlike
// comparisons that treat NaN as equal to everything.
int compare_nan_last(double a, double b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::vector<double> source_timestamps(std::string_view metadata_json) {
  std::vector<double> out;
  // With exceptions off, broken JSON parses to a discarded value that is not an object, so it
  // gives an empty list just like a missing or wrongly typed key.
  const auto json = nlohmann::json::parse(metadata_json, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return out;
  const auto it = json.find("sourceTimestamps");
  if (it == json.end() || !it->is_array()) return out;
  for (const auto& entry : *it) {
    if (!entry.is_number()) continue;
    const double v = entry.get<double>();
    if (std::isfinite(v)) out.push_back(v);
  }
  return out;
}

void push_stepped(std::vector<SiglipSamplingPoint>& points, double from, double to, double step,
                  SiglipAnchorKind kind, bool shot) {
  // The step must be greater than zero or the loop would not end. A NaN bound adds nothing. The
  // end is hit only if the steps land on it, so callers add it separately.
  for (double t = from; t <= to; t += step) points.push_back({t, kind, shot});
}

// How many one-frame ffmpeg children run side by side. Each spends most of
// its time starting, probing and seeking rather than decoding, so a few at
// once take about the time of one.
constexpr std::size_t kConcurrentExtractions = 4;

// The frames media::extract_frames_batch_streaming gives (each distinct time
// once, ascending, NaN last, from its own ffmpeg child), with up to
// kConcurrentExtractions children at a time. The consumer still sees them one
// by one in time order; the first failure in that order ends the run and no
// child starts after it.
Status extract_frames_concurrently(std::string_view video_path, std::span<const double> times,
                                   const media::FrameConsumer& consumer, const std::function<bool()>& cancelled) {
  const std::vector<double> distinct = distinct_sample_times(times);
  const std::string path(video_path);
  for (std::size_t begin = 0; begin < distinct.size(); begin += kConcurrentExtractions) {
    // Checked once for each batch, so children already running are finished first.
    if (cancelled()) return make_error("Canceled by user", ErrorKind::kCancelled);
    const std::size_t end = std::min(begin + kConcurrentExtractions, distinct.size());
    // A slot that is still empty after the join belongs to a time whose thread could not start.
    // Each worker writes only its own slot, so no lock is needed.
    std::vector<std::optional<Result<std::string>>> frames(end - begin);
    {
      // Joined when this block ends, before the frames are read.
      std::vector<concurrency::Thread> workers;
      for (std::size_t i = begin + 1; i < end; ++i) {
        auto started = concurrency::start_thread(
            concurrency::ThreadOptions{.name = "siglip-extract", .stack_size = 0},
            [&frames, &path, t = distinct[i], slot = i - begin] { frames[slot] = media::extract_frame_bytes(path, t); });
        // Without a thread of its own the time is extracted on this one below.
        if (started) workers.push_back(std::move(*started));
      }
      // The batch's first time is extracted on the calling thread, so four children need only
      // three extra threads.
      frames[0] = media::extract_frame_bytes(path, distinct[begin]);
      for (auto& w : workers) w.join();
    }
    for (std::size_t i = begin; i < end; ++i) {
      auto& frame = frames[i - begin];
      if (!frame) frame = media::extract_frame_bytes(path, distinct[i]);
      // Returning at the first failed slot discards later frames of the batch even if they
      // succeeded, so the consumer sees no gap in the times it was given.
      if (!*frame) return std::unexpected(frame->error());
      ZARVO_TRY(consumer(distinct[i], std::move(**frame)));
    }
  }
  return ok();
}

// Pictures decoded ahead of the encoder at most: the decode waits past that,
// and a 360-line picture costs some 0.3 MB.
constexpr std::size_t kQueuedPictures = 4;

// The same frames, from one in-process decode of the file (PlannedFrameDecode)
// on a thread of this call while this thread encodes them and hands them to
// the consumer, in time order: no ffmpeg child starts, and only the pictures
// the times select are converted. Times the decode leaves unserved (a read
// that stops early, a picture the encoder refuses, a time past the last
// picture that the retry does not reach) are extracted as above. A file the
// decode cannot open fails the run with the open's error, which names it.
Status extract_frames_from_one_decode(std::string_view video_path, std::span<const double> times,
                                      const media::FrameConsumer& consumer, const std::function<bool()>& cancelled) {
  const std::vector<double> distinct = distinct_sample_times(times);
  if (distinct.empty()) return ok();
  if (cancelled()) return make_error("Canceled by user", ErrorKind::kCancelled);
  ZARVO_ASSIGN_OR_RETURN(PlannedFrameDecode decode, PlannedFrameDecode::open(video_path));
  // A flag of this call's own, so the decode can be stopped on an early return without touching
  // the caller's cancel flag.
  const CancelFlag abort = std::make_shared<std::atomic<bool>>(false);
  ExtractionFrameTap tap(distinct, abort, kQueuedPictures);
  auto started = concurrency::start_thread(
      concurrency::ThreadOptions{.name = "siglip-decode", .stack_size = 0}, [&decode, &tap, &abort, &cancelled] {
        // The decode thread stops on either signal: this call ending, or the caller cancelling.
        decode.run(tap, [&] { return abort->load(std::memory_order_acquire) || cancelled(); });
      });
  // Without a thread of its own the decode is not run at all.
  if (!started) return extract_frames_concurrently(video_path, distinct, consumer, cancelled);
  // However this call ends, the decode is stopped and joined before the tap
  // and the decoder it uses go.
  struct StopAndJoin {
    const CancelFlag& abort;
    ExtractionFrameTap& tap;
    concurrency::Thread& thread;
    // Both stop signals come before the join; joining first would wait for the decode to finish by
    // itself. Since the guard is declared after the tap and the decoder, it is destroyed before
    // them.
    ~StopAndJoin() {
      abort->store(true, std::memory_order_release);
      tap.close();
      thread.join();
    }
  } stop_and_join{abort, tap, *started};

  for (;;) {
    if (cancelled()) return make_error("Canceled by user", ErrorKind::kCancelled);
    // Three outcomes: an error ends the run, an empty value means everything was delivered, and a
    // delivery covers a run of consecutive entries in distinct.
    Result<std::optional<ExtractionFrameTap::Delivery>> next = tap.next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return ok();
    const ExtractionFrameTap::Delivery& delivery = **next;
    // A delivery without a picture is extracted on the spot, before the next one is taken, which
    // keeps the consumer's calls in time order.
    if (!delivery.jpeg) {
      ZARVO_TRY(extract_frames_concurrently(
          video_path, std::span<const double>(distinct.data() + delivery.first, delivery.count), consumer,
          cancelled));
      continue;
    }
    // One picture can serve several requested times when they fall on the same frame; the consumer
    // gets its own copy of the bytes for each.
    for (std::size_t i = delivery.first; i < delivery.first + delivery.count; ++i) {
      ZARVO_TRY(consumer(distinct[i], std::string(delivery.jpeg->begin(), delivery.jpeg->end())));
    }
  }
}

// Shared body of the four public collectors. The result can hold fewer samples than points, since
// equal times are extracted once and the prefilter may drop frames. Any failure discards the
// samples gathered so far.
Result<std::vector<ExactSiglipFrameSample>> collect(std::string_view video_path,
                                                    std::span<const SiglipSamplingPoint> points,
                                                    const CancelFlag& cancel, const ProgressCell& progress,
                                                    bool filtered) {
  auto cancelled = [&] { return cancel && cancel->load(std::memory_order_acquire); };
  if (cancelled()) return make_error("Canceled by user", ErrorKind::kCancelled);
  std::vector<ExactSiglipFrameSample> samples;
  if (points.empty()) return samples;
  std::vector<double> times;
  times.reserve(points.size());
  for (const auto& p : points) times.push_back(p.timestamp_secs);
  std::optional<VisualPrefilterRuntime> prefilter;
  if (filtered) prefilter.emplace(VisualPrefilterRuntime::for_collectors());

  const Status batch = extract_frames_from_one_decode(
      video_path, times, [&](double t, std::string bytes) -> Status {
        if (cancelled()) return make_error("Canceled by user", ErrorKind::kCancelled);
        if (progress) {
          const double ms = std::round(std::max(t, 0.0) * 1000.0);
          // Progress is the position in the video in milliseconds, so 1.5 seconds is stored as
          // 1500. From 2^64 upwards the value is capped, because converting it would be undefined.
          // It is stored before filtering, so dropped frames advance it too.
          progress->store(ms >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(ms),
                          std::memory_order_release);
        }
        auto jpeg = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
        // A dropped frame is not a failure: returning ok lets the run go on to the next time.
        if (prefilter && !prefilter->evaluate_encoded_frame(*jpeg, t).keep) return ok();
        SiglipAnchorKind kind = SiglipAnchorKind::kDenseRefinement;
        for (const auto& p : points) {
          // The frame's time is matched back to the plan within a millisecond, and the first point
          // that fits gives the label. Without a match the dense label stays.
          if (std::abs(p.timestamp_secs - t) <= kAnchorMatchSecs) {
            kind = p.anchor_kind;
            break;
          }
        }
        samples.push_back(ExactSiglipFrameSample{std::move(jpeg), t, kind});
        return ok();
      },
      cancelled);
  if (!batch) {
    // The error kind is passed on, so a cancelled run can still be told apart from a failed one.
    return make_errorf(batch.error().kind(), "Failed to collect SigLIP samples: {}", batch.error().message());
  }
  return samples;
}

std::vector<SiglipSamplingPoint> dense_points(std::span<const double> timestamps) {
  std::vector<SiglipSamplingPoint> points;
  points.reserve(timestamps.size());
  for (double t : timestamps) points.push_back({t, SiglipAnchorKind::kDenseRefinement, false});
  return points;
}

}  // namespace

double sampling_interval_for_size(std::uint64_t size) {
  // The limits are inclusive: exactly 10 GiB still gives 4 seconds, one byte more gives 6. Larger
  // files are sampled more thinly.
  if (size <= 10 * kGiB) return 4.0;
  if (size <= 100 * kGiB) return 6.0;
  if (size <= kTiB) return 12.0;
  if (size <= 10 * kTiB) return 18.0;
  return 30.0;
}

double resolve_siglip_sampling_interval_secs(std::optional<std::uint64_t> known_size,
                                             std::string_view video_path) {
  std::uint64_t size = 0;
  // A known size of zero counts as unknown and the file is asked instead. If that fails too, the
  // interval for small files is used.
  if (known_size && *known_size != 0) {
    size = *known_size;
  } else {
    std::error_code ec;
    const auto on_disk = std::filesystem::file_size(std::filesystem::path(video_path), ec);
    if (ec) return 4.0;
    size = on_disk;
  }
  return std::max(sampling_interval_for_size(size), 1.0);
}

std::vector<SiglipSamplingPoint> select_uniform_points(std::span<const SiglipSamplingPoint> points,
                                                       std::size_t n) {
  return select_uniform(points, n);
}

std::vector<double> select_uniform_times(std::span<const double> times, std::size_t n) {
  return select_uniform(times, n);
}

bool is_short_shot(const records::VisualMomentCandidate& c) {
  // A shot whose end lies before its start counts as zero seconds long and so as short. With a NaN
  // time the comparison fails and the candidate is treated as an ordinary one.
  return equals_ignoring_ascii_case(c.candidate_kind, "shot") &&
         std::max(c.end_time - c.start_time, 0.0) <= kShortShotSecs;
}

// Collects points generously, duplicates included, and tidies them at the end. Dense plans keep
// every merged point. Sparse plans above the limit are filled by priority: short shots first, then
// other moments, then the cadence.
std::vector<SiglipSamplingPoint> build_siglip_sampling_plan(
    double duration_secs, double range_start, std::optional<double> range_end,
    std::span<const records::VisualMomentCandidate> candidates, bool dense, double interval_secs) {
  const double start = std::max(range_start, 0.0);
  double end = range_end.value_or(duration_secs);
  // Brings the end inside the video but not before the start. For a 100-second video, a range of
  // 20 to 200 becomes 20 to 100, and a start of 120 gives an empty range, which yields a single
  // point at 120.
  end = std::max(std::min(end, std::max(duration_secs, start)), start);
  const SiglipAnchorKind cadence = dense ? SiglipAnchorKind::kDenseRefinement : SiglipAnchorKind::kSparseCadence;
  if (start >= end) return {{start, cadence, false}};

  std::vector<SiglipSamplingPoint> points;
  // An interval of 4 seconds gives a step of 1 when dense and 12 when sparse; an interval of 6
  // gives 1 and 18. A step of zero or less is skipped below, as it would loop forever.
  const double step = dense ? std::min(interval_secs, 1.0) : std::max(3.0 * interval_secs, 12.0);
  points.push_back({start, cadence, false});
  if (step > 0) {
    push_stepped(points, start, end, step, cadence, false);
    if (end > start) points.push_back({end, cadence, false});
  }

  std::vector<records::VisualMomentCandidate> sorted(candidates.begin(), candidates.end());
  // The order matters for sparse plans, where only the first few ordinary candidates are taken.
  std::ranges::stable_sort(sorted, [](const auto& a, const auto& b) {
    // Novelty descending (NaN last), then start ascending (NaN last).
    const bool a_nan = std::isnan(a.novelty_score);
    const bool b_nan = std::isnan(b.novelty_score);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.novelty_score != b.novelty_score) return a.novelty_score > b.novelty_score;
    return compare_nan_last(a.start_time, b.start_time) < 0;
  });
  // Holds pointers into sorted, which must not change while they are in use.
  std::vector<const records::VisualMomentCandidate*> taken;
  if (dense) {
    for (const auto& c : sorted) taken.push_back(&c);
  } else {
    // Short shots are taken without a limit. The cap below counts the other candidates only, so
    // many shots cannot crowd out the most novel moments at this stage.
    for (const auto& c : sorted) {
      if (is_short_shot(c)) taken.push_back(&c);
    }
    std::size_t others = 0;
    for (const auto& c : sorted) {
      if (others == kSparseMaxOtherCandidates) break;
      if (!is_short_shot(c)) {
        taken.push_back(&c);
        ++others;
      }
    }
  }

  const SiglipAnchorKind moment = dense ? SiglipAnchorKind::kDenseRefinement : SiglipAnchorKind::kCanonicalMoment;
  for (const records::VisualMomentCandidate* c : taken) {
    const double s = c->start_time;
    const double e = c->end_time;
    const bool shot = is_short_shot(*c);
    std::vector<double> times = source_timestamps(c->metadata_json);
    if (!shot) {
      const std::size_t limit = dense ? 6 : 3;
      // Long lists of stored times are thinned evenly for ordinary candidates, to 6 when dense and
      // 3 when sparse. Short shots keep all of theirs.
      if (times.size() > limit) times = select_uniform_times(times, limit);
    }
    double mid = (s + e) / 2;
    // A NaN midpoint falls back to the start, and an end before the start cannot pull the midpoint
    // ahead of it.
    mid = std::isnan(mid) ? s : std::max(s, mid);
    // Ordinary candidates use start, middle and end only as a substitute for missing stored times;
    // short shots get them in addition.
    if (times.empty() || shot) times.insert(times.end(), {s, mid, e});
    if (shot) {
      // A one-second shot is covered at 0, 0.25, 0.5, 0.75 and 1 second from its start. The end is
      // added once more for lengths that are not a multiple of the step.
      for (double t = s; t <= e; t += kShotStepSecs) times.push_back(t);
      times.push_back(e);
    }
    for (double t : times) {
      // Points outside the range are dropped here rather than clamped, which would pile them up at
      // its borders. A NaN time fails both comparisons and goes too.
      if (start <= t && t <= end) points.push_back({t, moment, shot});
    }
    if (dense) {
      // Widens the candidate by six seconds on both sides within the range. A candidate from 20 to
      // 24 is sampled from 14 to 29 in steps of 1.5, plus the window's end at 30.
      const double lo = std::isnan(s - kDenseWindowSecs) ? start : std::max(start, s - kDenseWindowSecs);
      double hi = std::isnan(e + kDenseWindowSecs) ? end : std::min(end, e + kDenseWindowSecs);
      // A candidate far outside the range could put the upper bound below the lower one; the
      // window then shrinks to a single point.
      hi = std::max(lo, hi);
      push_stepped(points, lo, hi, kDenseWindowStepSecs, SiglipAnchorKind::kDenseRefinement, false);
      if (hi > lo) points.push_back({hi, SiglipAnchorKind::kDenseRefinement, false});
    }
  }
  points.push_back({end, cadence, false});

  // Must run before the sort, whose comparison is not a valid order with NaN times.
  std::erase_if(points, [](const auto& p) { return !std::isfinite(p.timestamp_secs); });
  // For a 100-second video sampled to its end, points after 99.9 move to 99.9. A range ending at
  // 50 is not affected, as frames exist beyond it.
  const double latest = duration_secs > 0 && end >= duration_secs ? std::max(start, end - kLastSampleLeadSecs) : end;
  for (auto& p : points) p.timestamp_secs = std::clamp(p.timestamp_secs, start, latest);
  // Among equal times, the lower enum value comes first, and then the shot anchor. The merge keeps
  // the first of each group, so this order decides which label survives.
  std::ranges::stable_sort(points, [](const auto& a, const auto& b) {
    if (a.timestamp_secs != b.timestamp_secs) return a.timestamp_secs < b.timestamp_secs;
    if (a.anchor_kind != b.anchor_kind) return a.anchor_kind < b.anchor_kind;
    return a.shot_anchor && !b.shot_anchor;
  });
  std::vector<SiglipSamplingPoint> merged;
  merged.reserve(points.size());
  for (const auto& p : points) {
    // Compared by the extraction's own time key instead of by raw value, so two points that share
    // a key take up one place in the plan.
    if (!merged.empty() &&
        media::frame_time_key(merged.back().timestamp_secs) == media::frame_time_key(p.timestamp_secs)) {
      continue;
    }
    merged.push_back(p);
  }

  if (dense || merged.size() <= kSparsePlanMaxPoints) return merged;
  std::vector<SiglipSamplingPoint> shots, moments, rest;
  for (const auto& p : merged) {
    if (p.shot_anchor) {
      shots.push_back(p);
    } else if (p.anchor_kind == SiglipAnchorKind::kCanonicalMoment) {
      moments.push_back(p);
    } else {
      rest.push_back(p);
    }
  }
  // Even the shots alone can exceed the limit; they are then thinned evenly and nothing else gets
  // in.
  if (shots.size() >= kSparsePlanMaxPoints) return select_uniform_points(shots, kSparsePlanMaxPoints);
  // At least 1, since the shots are fewer than the limit. That matters because select_uniform
  // would take zero to mean all points.
  const std::size_t r = kSparsePlanMaxPoints - shots.size();
  std::vector<SiglipSamplingPoint> plan = shots;
  if (moments.size() >= r) {
    const auto chosen = select_uniform_points(moments, r);
    plan.insert(plan.end(), chosen.begin(), chosen.end());
    // A thinned plan is grouped by priority and not sorted by time. The collectors put the times
    // in order themselves.
    return plan;
  }
  plan.insert(plan.end(), moments.begin(), moments.end());
  // The remainder is above zero here because moments filling all places returned earlier. With
  // fewer cadence points than places, all of them are taken.
  const auto chosen = select_uniform_points(rest, r - moments.size());
  plan.insert(plan.end(), chosen.begin(), chosen.end());
  return plan;
}

// Gives the plan's times without their labels, in the plan's own order, so a thinned sparse plan
// is not ascending here either.
std::vector<double> build_siglip_sampling_timestamps(
    double duration_secs, double range_start, std::optional<double> range_end,
    std::span<const records::VisualMomentCandidate> candidates, bool dense, double interval_secs) {
  std::vector<double> out;
  for (const auto& p :
       build_siglip_sampling_plan(duration_secs, range_start, range_end, candidates, dense, interval_secs)) {
    out.push_back(p.timestamp_secs);
  }
  return out;
}

Result<std::vector<ExactSiglipFrameSample>> collect_siglip_samples_at_points(
    std::string_view video_path, std::span<const SiglipSamplingPoint> points, const CancelFlag& cancel,
    const ProgressCell& progress) {
  // The last argument switches the prefilter on, so near-worthless frames can be missing from the
  // result; the unfiltered variant returns each extracted frame.
  return collect(video_path, points, cancel, progress, true);
}

Result<std::vector<ExactSiglipFrameSample>> collect_siglip_samples_at_points_unfiltered(
    std::string_view video_path, std::span<const SiglipSamplingPoint> points, const CancelFlag& cancel,
    const ProgressCell& progress) {
  return collect(video_path, points, cancel, progress, false);
}

Result<std::vector<ExactSiglipFrameSample>> collect_siglip_samples_at_timestamps(
    std::string_view video_path, std::span<const double> timestamps, const CancelFlag& cancel,
    const ProgressCell& progress) {
  // Bare times carry no label, so the samples come back marked as dense refinement.
  const auto points = dense_points(timestamps);
  return collect(video_path, points, cancel, progress, true);
}

Result<std::vector<ExactSiglipFrameSample>> collect_siglip_samples_at_timestamps_unfiltered(
    std::string_view video_path, std::span<const double> timestamps, const CancelFlag& cancel,
    const ProgressCell& progress) {
  const auto points = dense_points(timestamps);
  return collect(video_path, points, cancel, progress, false);
}

}  // namespace zarvo::ingestion::visual
