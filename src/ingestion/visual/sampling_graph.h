// The decode producer's sampling graph: decoded frames go in, 3 frames per
// second of video time come out, scaled to at most 640 (faces on) or 384
// pixels wide with an even height, as packed RGB for an in-process detector
// or as 4:2:0 with FFmpeg's scene-change marks ("lavfi.scd.time") otherwise.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "ingestion/visual/av_handles.h"

namespace zarvo::ingestion::visual {

enum class SamplingOrder {
  // The rate filter first, so only the frames it keeps are scaled (about one
  // in eight at 24 frames per second). The rate filter picks frames by their
  // timestamps alone and scaling is per frame, so the frames, their times
  // and the scene marks are those of kScaleFirst.
  kRateFirst,
  // Every decoded frame scaled, then the rate reduced; kept only to compare
  // the two orders against each other.
  kScaleFirst,
};

struct SamplingGraphOptions {
  bool face_enabled = true;
  // RGB frames for an in-process detector, without the scene-change filter.
  bool rgb = false;
  float scdet_threshold = 5.3F;
  SamplingOrder order = SamplingOrder::kRateFirst;
  // Filter threads; 0 lets FFmpeg take one per core. A 3-per-second chain of
  // small frames gains nothing from slices and pays a wake-up of every
  // slice thread per frame, which on a loaded machine costs more than the
  // scaling itself.
  int threads = 1;
};

struct SamplingGraph {
  std::unique_ptr<AVFilterGraph, GraphFreer> graph;
  AVFilterContext* source = nullptr;  // "in"; owned by graph
  AVFilterContext* sink = nullptr;    // "out"; owned by graph
};

// `source_args` is the "buffer" source's argument text
// (build_filter_buffer_args); keys the linked FFmpeg does not know are left
// out. Fails with FFmpeg's error text.
[[nodiscard]] Result<SamplingGraph> build_sampling_graph(std::string_view source_args,
                                                         const SamplingGraphOptions& options);

}  // namespace zarvo::ingestion::visual
