// Stage channels of one visual pipeline run and the back-pressure send that
// every stage uses to hand a record to the next one. No stage waits without
// limit for room: a send pauses once when the safety manager advises it,
// gives a full channel a fixed time, then drops the record. Every outcome is
// reported to the safety manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "concurrency/bounded_channel.h"
#include "concurrency/clock.h"
#include "concurrency/deadline.h"
#include "ingestion/visual/pipeline_safety.h"

namespace zarvo::ingestion::visual {

inline constexpr std::chrono::milliseconds kThrottlePause{25};
inline constexpr std::chrono::milliseconds kEnqueueTimeLimit{250};

// Returns true when `record` was enqueued; a record that was not is destroyed
// here, so callers that keep side state for it must undo that on false.
// Blocks the calling thread for at most the pause plus the time limit.
template <typename T>
[[nodiscard]] bool send_with_backpressure_blocking(
    typename concurrency::BoundedChannel<T>::Sender& sender, T record, std::string_view stage,
    std::uint64_t frame_bytes, PipelineSafetyManager& safety,
    const concurrency::Clock& clock = concurrency::RealClock::instance()) {
  if (safety.should_throttle()) clock.sleep_for(kThrottlePause);
  const auto started = clock.now();
  // Counted in before the record is visible: a consumer may take it off and
  // count it out before this thread runs again, and the depth never goes
  // below 0, so counting in afterwards would leave it one too high.
  safety.reserve_queue_slot();
  auto sent = sender.send_until(std::move(record),
                                concurrency::Deadline::after(clock, kEnqueueTimeLimit));
  bool enqueued = sent.has_value();
  if (enqueued) {
    safety.record_frame_enqueued(frame_bytes);
  } else if (safety.cancel_queue_slot(); sent.error().reason == concurrency::ChannelError::kTimeout) {
    safety.notify_consumer_wait(stage);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
    safety.notify_consumer_latency(elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed));
    safety.notify_drop();
  } else {
    safety.notify_drop();
  }
  safety.deactivate_backpressure(stage);
  return enqueued;
}

// The receiving end of a stage channel. Consumers report what they take off
// (notify_frame_dequeued); records still queued when the stage stops were
// counted in by their send, so they are counted out here when the receiver
// goes. Without that the global queue depth would only grow, and once it
// reached the limit every later send in the process would be throttled.
template <typename T>
class StageReceiver {
 public:
  using FrameBytes = std::function<std::uint64_t(const T&)>;

  StageReceiver(typename concurrency::BoundedChannel<T>::Receiver receiver,
                std::shared_ptr<PipelineSafetyManager> safety, FrameBytes frame_bytes)
      : receiver_(std::move(receiver)),
        safety_(std::move(safety)),
        frame_bytes_(std::move(frame_bytes)) {}
  StageReceiver(StageReceiver&&) noexcept = default;
  StageReceiver& operator=(StageReceiver&&) = delete;
  StageReceiver(const StageReceiver&) = delete;
  ~StageReceiver() { drop_undelivered(); }

  typename concurrency::BoundedChannel<T>::Receiver& channel() { return receiver_; }

  // Refuses further sends and counts out what is still queued. Idempotent.
  void drop_undelivered() {
    if (!safety_) return;
    receiver_.close();
    while (true) {
      auto left = receiver_.try_recv();
      if (!left) break;
      safety_->notify_frame_dequeued(frame_bytes_ ? frame_bytes_(*left) : 0);
    }
  }

 private:
  typename concurrency::BoundedChannel<T>::Receiver receiver_;
  std::shared_ptr<PipelineSafetyManager> safety_;
  FrameBytes frame_bytes_;
};

}  // namespace zarvo::ingestion::visual
