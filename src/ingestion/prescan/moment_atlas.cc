/*
 * Turns per-frame measurements into atlas records and scores, then packages an atlas for a model.
 * The proxy builder condenses one RGB grid into a histogram and quality figures. The two scorers
 * compare an entry with its neighbours through signature deltas and weigh the result with texture,
 * exposure and packet or motion evidence; the keeper score also takes a boundary score as input.
 * The remaining functions wrap an atlas as versioned input, serialize it, form a verdict from
 * values the caller supplies, and merge input and verdict into candidate metadata. The functions
 * share no mutable state.
 */
#include "ingestion/prescan/moment_atlas.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "ingestion/prescan/prescan_sample_points.h"
#include "ingestion/scene_map/scene_map_routing.h"

namespace zarvo::ingestion::prescan {
namespace {

constexpr std::size_t kHistogramBins = 16;

float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }

struct NeighbourDeltas {
  float prev;
  float next;
};

// Against the neighbours; an edge of the list stands in with the frame's own
// edge energy.
NeighbourDeltas neighbour_deltas(std::size_t i, std::span<const MomentPrescanAtlasEntry> entries) {
  // The index is not checked here, so both scorers rely on their caller for it. In a list of one
  // entry, both deltas are that entry's edge energy.
  const auto& e = entries[i];
  const float prev = i == 0 ? e.edge_energy : signature_delta(entries[i - 1].signature, e.signature);
  const float next = i + 1 == entries.size() ? e.edge_energy
                                             : signature_delta(e.signature, entries[i + 1].signature);
  return {prev, next};
}

float texture_of(const MomentPrescanAtlasEntry& e) {
  return clamp01(std::fmax(e.luma_std_dev, e.edge_energy));
}

float exposure_of(const MomentPrescanAtlasEntry& e) {
  // Peaks at mid grey and falls linearly to 0 at black and white: a mean luma of 0.5 gives 1, 0.25
  // gives 0.5.
  return clamp01(1.0f - 2.0f * std::fabs(e.mean_luma - 0.5f));
}

}  // namespace

records::MomentAtlasFrameProxy build_moment_atlas_proxy(std::uint64_t frame_index,
                                                      std::span<const std::uint8_t> grid,
                                                      float mean_luma, float luma_std_dev,
                                                      float edge_energy, std::string_view provenance,
                                                      double timestamp, float cut_confidence,
                                                      float residual_motion, float packet_surprise) {
  records::MomentAtlasFrameProxy proxy;
  // Three bytes make a pixel; the division drops an incomplete trailing pixel, which keeps the
  // reads below inside the grid.
  const std::size_t pixels = grid.size() / 3;
  std::array<std::size_t, kHistogramBins> counts{};
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = grid.data() + i * 3;
    const float luma = 0.2126f * static_cast<float>(p[0]) + 0.7152f * static_cast<float>(p[1]) +
                       0.0722f * static_cast<float>(p[2]);
    // Each bin spans 16 luma levels: luma 200 gives 12.5 and lands in bin 12. The cap keeps the
    // index inside the array.
    const auto bin = std::min<std::size_t>(static_cast<std::size_t>(std::floor(luma * 0.0625f)),
                                           kHistogramBins - 1);
    ++counts[bin];
  }
  proxy.luma_histogram.assign(kHistogramBins, 0);
  if (pixels > 0) {
    for (std::size_t b = 0; b < kHistogramBins; ++b) {
      // Stores each bin's share of the pixels on a 0 to 255 scale: 36 of 144 pixels give 63.75,
      // stored as 64. Bins are rounded separately, so their sum need not be exactly 255.
      const double value = std::round(static_cast<double>(counts[b]) / static_cast<double>(pixels) * 255.0);
      proxy.luma_histogram[b] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
    }
  }
  proxy.provenance = std::string(provenance);
  proxy.grid_rgb.assign(grid.begin(), grid.end());
  proxy.grid_width = 16;
  proxy.grid_height = 9;
  proxy.frame_index = static_cast<std::int64_t>(frame_index);
  proxy.timestamp = timestamp;
  // With an empty grid the passed luma and edge measures are ignored in favour of fixed values,
  // and the histogram stays at sixteen zeros.
  const bool empty = grid.empty();
  proxy.blur_score = empty ? 1.0 : std::fmin(1.0, std::fmax(0.0, 1.0 - static_cast<double>(luma_std_dev)));
  proxy.exposure_score = empty ? 1.0 : std::fmin(1.0, std::fabs(1.0 - static_cast<double>(mean_luma)));
  proxy.edge_density = empty ? 0.0 : static_cast<double>(edge_energy);
  proxy.residual_motion = residual_motion;
  proxy.packet_surprise = std::fmax(cut_confidence, packet_surprise);
  return proxy;
}

float score_atlas_boundary(std::size_t i, std::span<const MomentPrescanAtlasEntry> entries,
                           float cut_confidence, float packet_surprise) {
  const auto [prev, next] = neighbour_deltas(i, entries);
  float local = clamp01((prev + next) * 0.5f);
  // The window holds up to two entries on either side and shrinks at the ends of the list: in a
  // list of ten, index 5 covers entries 3 to 7 and index 0 covers 0 to 2.
  const std::size_t from = i >= 2 ? i - 2 : 0;
  const std::size_t to = std::min(i + 3, entries.size());
  const std::vector<float> deltas = consecutive_signature_deltas(entries.subspan(from, to - from));
  // With a mean of 0.2, a local step of 0.25 becomes 0.05 / 0.2 = 0.25. The 0.15 floor on the
  // divisor keeps small steps in a nearly still stretch from being blown up; at a mean of 0.001 or
  // less the plain average stands.
  const float m = mean_slice(deltas);
  // The step at this frame measured against the usual step around it.
  if (!deltas.empty() && m > 0.001f) local = clamp01((local - m) / std::fmax(m, 0.15f));
  const auto& e = entries[i];
  // The weights add up to 1, so inputs between 0 and 1 stay in that range before the clamp.
  return clamp01(0.4f * local + 0.25f * cut_confidence + 0.2f * packet_surprise +
                 0.1f * texture_of(e) + 0.05f * exposure_of(e));
}

float score_atlas_keeper(std::size_t i, std::span<const MomentPrescanAtlasEntry> entries,
                         float boundary, float residual_motion, float packet_surprise) {
  const auto [prev, next] = neighbour_deltas(i, entries);
  // One minus the average of the two deltas: 0.2 and 0.4 give 0.7.
  const float stillness = clamp01(1.0f - 0.5f * (prev + next));
  const auto& e = entries[i];
  // The positive weights add up to 1 and the boundary is then subtracted, so with inputs between 0
  // and 1 a frame with boundary 1 can reach at most 0.9.
  return clamp01(0.4f * stillness + 0.2f * texture_of(e) + 0.15f * exposure_of(e) +
                 0.15f * clamp01(1.0f - residual_motion) + 0.1f * clamp01(1.0f - packet_surprise) -
                 0.1f * boundary);
}

records::AtlasModelInputV1 build_atlas_model_input_v1(const records::MomentAtlasArtifact& atlas) {
  records::AtlasModelInputV1 input;
  input.model_version = 1;
  input.atlas = atlas;
  return input;
}

std::string serialize_atlas_model_input_v1(const records::AtlasModelInputV1& input) {
  try {
    return records::to_json_text(input);
  } catch (const std::exception&) {
    return "{}";
  }
}

AtlasModelOutputV1 build_heuristic_atlas_model_output_v1(const records::AtlasModelInputV1& input,
                                                         bool accepted,
                                                         std::optional<std::string> reason,
                                                         double confidence) {
  AtlasModelOutputV1 out;
  out.video_id = input.atlas.video_id;
  out.model_version = input.model_version;
  // The flag only selects the label; nothing here judges the atlas.
  out.provenance = accepted ? "heuristic:model-accepted" : "heuristic:fallback";
  out.reason = std::move(reason);
  out.confidence = confidence;
  out.accepted = accepted;
  return out;
}

std::string annotate_atlas_model_metadata_json(std::string_view metadata_json,
                                               const records::AtlasModelInputV1& input,
                                               const AtlasModelOutputV1& output,
                                               std::size_t input_bytes) {
  // Keys already in the metadata are kept, except that the ones set below overwrite their
  // namesakes.
  nlohmann::json meta =
      scene_map::parse_candidate_metadata_object(metadata_json).value_or(nlohmann::json::object());
  meta["atlasModelVersion"] = input.model_version;
  meta["atlasModelProvenance"] = output.provenance;
  meta["atlasModelAccepted"] = output.accepted;
  meta["atlasModelConfidence"] = output.confidence;
  meta["atlasModelInputBytes"] = input_bytes;
  if (input.atlas.source_path_fingerprint) {
    meta["atlasModelInputHash"] = *input.atlas.source_path_fingerprint;
  } else {
    // Writing null replaces a hash already present in the incoming metadata, which would otherwise
    // be taken for this atlas's.
    meta["atlasModelInputHash"] = nullptr;
  }
  return scene_map::candidate_metadata_dump(meta);
}

}  // namespace zarvo::ingestion::prescan
