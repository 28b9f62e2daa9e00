// ThumbnailStep: gives the run one representative picture. A thumbnail that
// is already set (the metadata step's cover art, or one restored for a rerun)
// is kept; otherwise the system's file preview is tried, then the frame in
// the middle of the video. The picture is scaled to 420 pixels wide and kept
// in the content-addressed thumbnail store. The step never fails.
#pragma once

#include <string>

#include "base/result.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/scheduler/task.h"

namespace zarvo::ingestion::steps {

inline constexpr std::uint32_t kThumbnailWidth = 420;

class ThumbnailStep final : public scheduler::IngestionStep {
 public:
  explicit ThumbnailStep(bool enabled = true) : enabled_(enabled) {}
  std::string node_name() const override { return scheduler::node_names::kThumbnail; }
  Status process(scheduler::IngestionContext& context) const override;

 private:
  bool enabled_;
};

// Half the duration when it is above 2 s, else 0.
double fallback_thumbnail_time(double duration);

}  // namespace zarvo::ingestion::steps
