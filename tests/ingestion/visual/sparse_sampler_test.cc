/*
 * Runs the sparse sampler on a real clip that ffmpeg generates and checks both the queued frames
 * and the counters. The input struct carries the clip and its shot candidates, while the io struct
 * carries the abort flag, counters, safety manager and sending end of a bounded channel. The
 * sampler's work is read back through the receiving end after the call returns. A second call with
 * the abort flag already raised must queue nothing.
 */
#include "ingestion/visual/sparse_sampler.h"

#include <gtest/gtest.h>

#include "media/tool_paths.h"
#include "platform/process/command.h"
#include "support/files.h"
#include "support/tool_time_limits.h"

namespace zarvo::ingestion::visual {
namespace {

TEST(SparseSampler, SendsThePlanAndStopsOnAbort) {
  media::set_ffmpeg_path("/usr/bin/ffmpeg");
  // Limits out of the way: a loaded machine can take longer than the product's 30 s for a frame.
  media::set_tool_time_limits(zarvo::testing::kGenerousToolTimeLimits);
  testing::TempDir dir("zarvo-sparse");
  const auto clip = dir.path() / "clip.mp4";
  platform::process::Command command("/usr/bin/ffmpeg");
  command.args({"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48:d=14:r=5", "-pix_fmt", "yuv420p",
                clip.string()});
  auto made = command.run();
  ASSERT_TRUE(made.has_value() && made->status.success());

  SparseSamplerInput input{.proxy_path = clip.string(), .known_file_size = 1000, .duration = 14,
                           .range_start = 0, .range_end = std::nullopt, .candidates = {}};
  records::VisualMomentCandidate shot;
  shot.candidate_kind = "shot";
  shot.start_time = 5;
  shot.end_time = 5.5;
  input.candidates.push_back(shot);

  // Capacity 64 is well above the six planned frames, so the sampler can finish although nothing
  // is received until it has returned.
  auto [tx, rx] = concurrency::BoundedChannel<PipelineSiglipInput>::make(64);
  SparseSamplerIo io;
  io.abort_flag = std::make_shared<std::atomic<bool>>(false);
  io.position_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  io.diagnostics = std::make_shared<SiglipPipelineDiagnostics>();
  io.siglip_input = std::move(tx);
  io.safety = PipelineSafetyManager::create(PipelineSafetyLimits{.max_queue_depth = 1000});
  // Taken before `io` is moved into the call; the shared pointer keeps the counters readable
  // afterwards.
  auto diagnostics = io.diagnostics;
  ASSERT_TRUE(sparse_siglip_sampler(input, std::move(io)).has_value());
  // Cadence 0, 12, the last frame 0.1 s before the 14 s end, and the shot
  // grid 5, 5.25, 5.5.
  EXPECT_EQ(diagnostics->planned_timestamps.load(), 6u);
  EXPECT_EQ(diagnostics->extracted_samples.load(), 6u);
  EXPECT_EQ(diagnostics->enqueued_inputs.load(), 6u);
  std::vector<std::pair<double, bool>> got;
  std::uint64_t index = 0;
  while (auto r = rx.try_recv()) {
    EXPECT_EQ(r->sample_index, index++);
    EXPECT_FALSE(r->sample_flag);
    got.emplace_back(r->timestamp, r->plan_flag);
  }
  // Cadence and shot frames come merged in time order, with the flag true for the shot grid. The
  // doubles are compared exactly, so the last time is written as a subtraction.
  const std::vector<std::pair<double, bool>> expected = {{0, false},   {5, true},   {5.25, true},
                                                         {5.5, true}, {12, false}, {14 - 0.1, false}};
  EXPECT_EQ(got, expected);

  // Position, diagnostics and safety manager stay unset here: the cancel must be reported without
  // them.
  SparseSamplerIo aborted;
  aborted.abort_flag = std::make_shared<std::atomic<bool>>(true);
  auto [tx2, rx2] = concurrency::BoundedChannel<PipelineSiglipInput>::make(4);
  aborted.siglip_input = std::move(tx2);
  auto status = sparse_siglip_sampler(input, std::move(aborted));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "Canceled by user");
  EXPECT_EQ(rx2.size(), 0u);
}

}  // namespace
}  // namespace zarvo::ingestion::visual
