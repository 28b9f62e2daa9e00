/*
 * Builds the JSON of the scene map, the moment atlas and the atlas as model input. Helpers turn
 * the nested records into objects, the to_json_value overloads assemble them, and to_json_text
 * dumps the result. The tree is an ordered_json, so keys appear in the order they are assigned and
 * moving a line changes the text. The functions only read their input and share no state.
 */
#include "records/scene_map_records.h"

#include "base/json/dump.h"

namespace zarvo::records {
namespace {

using Json = nlohmann::ordered_json;

// An absent text keeps its key with a null value, while an empty string stays "", so the two
// remain distinct in the output.
Json or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

Json strings(const std::vector<std::string>& list) {
  // Starting from an explicit array makes an empty list come out as []; a default-constructed Json
  // would be null.
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Writes bytes as plain numbers, so {0, 255} becomes [0,255] and not a string or a binary value.
Json bytes(const std::vector<std::uint8_t>& list) {
  Json out = Json::array();
  for (auto b : list) out.push_back(b);
  return out;
}

// Serves the root and the listed segments alike. Children appear by id only, so the output is flat
// however deep the hierarchy goes, and a reader must join the ids itself.
Json segment_value(const SceneMapSegment& s) {
  Json out = Json::object();
  out["id"] = s.id;
  out["kind"] = s.kind;
  out["title"] = or_null(s.title);
  out["summary"] = or_null(s.summary);
  out["startTime"] = s.start_time;
  out["endTime"] = s.end_time;
  out["confidence"] = s.confidence;
  out["complexity"] = s.complexity;
  out["childIds"] = strings(s.child_ids);
  out["sourceCandidateIds"] = strings(s.source_candidate_ids);
  out["sourceSceneId"] = or_null(s.source_scene_id);
  return out;
}

Json family_value(const SceneMapFamilyGroup& g) {
  Json out = Json::object();
  out["id"] = g.id;
  out["label"] = g.label;
  out["startTime"] = g.start_time;
  out["endTime"] = g.end_time;
  out["confidence"] = g.confidence;
  // These ids are written as they stand, without looking them up in the segment list.
  out["childSegmentIds"] = strings(g.child_segment_ids);
  return out;
}

// fixed_camera_spans gets no key, as it only guides the rare-event scan. Two maps that differ in
// nothing else give the same text though operator== tells them apart.
Json diagnostics_value(const SceneMapRouteDiagnostics& d) {
  Json out = Json::object();
  out["videoMode"] = json_text(d.video_mode);
  out["routeKind"] = json_text(d.route_kind);
  // The doubles go in unchecked; nothing in this function replaces a NaN or an infinity.
  out["routeConfidence"] = d.route_confidence;
  out["motionDistribution"] = d.motion_distribution;
  out["cutDensity"] = d.cut_density;
  out["globalVariance"] = d.global_variance;
  out["cameraStability"] = d.camera_stability;
  out["verifierState"] = d.verifier_state;
  return out;
}

Json background_value(const SceneMapTimelineBackground& b) {
  Json out = Json::object();
  out["totalDuration"] = b.total_duration;
  out["sceneCount"] = b.scene_count;
  out["candidateCount"] = b.candidate_count;
  out["rareEventCount"] = b.rare_event_count;
  out["fallback"] = b.fallback;
  return out;
}

Json summary_value(const MomentAtlasSummary& s) {
  Json out = Json::object();
  out["buildStrategyId"] = s.build_strategy_id;
  out["sourceDuration"] = s.source_duration;
  out["sourceFrameCount"] = s.source_frame_count;
  out["sampledFrameCount"] = s.sampled_frame_count;
  out["decodedFrameCount"] = s.decoded_frame_count;
  out["warpedFrameCount"] = s.warped_frame_count;
  out["degradedFrameCount"] = s.degraded_frame_count;
  out["topScore"] = s.top_score;
  return out;
}

Json proxy_value(const MomentAtlasFrameProxy& p) {
  Json out = Json::object();
  out["frameIndex"] = p.frame_index;
  out["timestamp"] = p.timestamp;
  out["provenance"] = p.provenance;
  // Each frame carries its own grid size beside the atlas-wide one; the two are written
  // independently and not compared.
  out["gridWidth"] = p.grid_width;
  out["gridHeight"] = p.grid_height;
  out["gridRgb"] = bytes(p.grid_rgb);
  out["lumaHistogram"] = bytes(p.luma_histogram);
  out["blurScore"] = p.blur_score;
  out["exposureScore"] = p.exposure_score;
  out["edgeDensity"] = p.edge_density;
  out["residualMotion"] = p.residual_motion;
  out["packetSurprise"] = p.packet_surprise;
  return out;
}

// Adds to an object the caller has already made, so keys set earlier stay in front. A key added
// here shows up in both the stored atlas and the model input.
void append_atlas_keys(Json& out, const MomentAtlasArtifact& a) {
  out["atlasVersion"] = a.atlas_version;
  out["videoId"] = a.video_id;
  out["sourcePathFingerprint"] = or_null(a.source_path_fingerprint);
  out["sampleCadenceSeconds"] = a.sample_cadence_seconds;
  out["gridWidth"] = a.grid_width;
  out["gridHeight"] = a.grid_height;
  out["summary"] = summary_value(a.summary);
  Json proxies = Json::array();
  for (const auto& p : a.frame_proxies) proxies.push_back(proxy_value(p));
  // The move hands over the finished array without copying every frame's byte lists again; proxies
  // is not used afterwards.
  out["frameProxies"] = std::move(proxies);
}

}  // namespace

Json to_json_value(const SceneMapArtifact& m) {
  Json out = Json::object();
  out["sceneMapVersion"] = m.scene_map_version;
  out["videoId"] = m.video_id;
  out["routeDiagnostics"] = diagnostics_value(m.route_diagnostics);
  out["timelineBackground"] = background_value(m.timeline_background);
  // The root has its own key and is not added to "segments" here; that list holds just what
  // m.segments holds.
  out["rootSegment"] = segment_value(m.root_segment);
  Json families = Json::array();
  for (const auto& g : m.family_groups) families.push_back(family_value(g));
  out["familyGroups"] = std::move(families);
  Json segments = Json::array();
  for (const auto& s : m.segments) segments.push_back(segment_value(s));
  out["segments"] = std::move(segments);
  out["createdAt"] = or_null(m.created_at);
  return out;
}

Json to_json_value(const MomentAtlasArtifact& atlas) {
  Json out = Json::object();
  append_atlas_keys(out, atlas);
  return out;
}

// modelVersion has to be assigned before the atlas keys to come first. The atlas keys lie flat
// beside it, not under a key of their own.
Json to_json_value(const AtlasModelInputV1& input) {
  Json out = Json::object();
  out["modelVersion"] = input.model_version;
  append_atlas_keys(out, input.atlas);
  return out;
}

std::string to_json_text(const SceneMapArtifact& map) { return json::dump(to_json_value(map)); }
std::string to_json_text(const MomentAtlasArtifact& atlas) {
  return json::dump(to_json_value(atlas));
}
std::string to_json_text(const AtlasModelInputV1& input) {
  return json::dump(to_json_value(input));
}

}  // namespace zarvo::records
