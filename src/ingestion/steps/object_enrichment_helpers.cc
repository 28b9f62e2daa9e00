/*
 * Prepares object enrichment for a scene and turns the detected objects into rows to persist. One
 * part packs a scene's objects into a job and words the vision prompt from its description and
 * object labels. The other groups detections by track id, then emits one detection row per object
 * and one track row per group, linked by a freshly generated id. Attribute lists of both row kinds
 * pass through the same normalization.
 */
#include "ingestion/steps/object_enrichment_helpers.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/json/dump.h"
#include "base/unicode.h"
#include "base/uuid.h"

namespace zarvo::ingestion::steps {

namespace {

using records::SceneObjectSignal;
using persist::PersistedObjectDetection;
using persist::PersistedObjectTrack;

// Inserted as a format argument, not used as a format string, so its braces stay single. The
// leading line breaks set it off from the hints before it.
constexpr std::string_view kPromptFormat = R"(

Return strict JSON only:
{
  "objects": [{
    "label": "microphone",
    "confidence": 0.92,
    "track_id": "optional-stable-id",
    "start_time": 0.0,
    "end_time": 0.0,
    "normalized_box": [0.12, 0.2, 0.35, 0.8],
    "attributes": ["black", "standing"],
    "detector": "grounding_dino",
    "prompt_text": "microphone"
  }]
}
Rules:
- Use short lowercase labels.
- 0 to 3 objects when possible.
- Include objects only when they are visually salient.
- Use normalized_box coordinates between 0 and 1 when available.
- No markdown, no prose, no extra fields.)";

// Normalizes first, so a track's list, joined from all its objects, comes out without repeats. No
// attributes give "[]".
std::string attributes_json(const std::vector<std::string>& attributes) {
  std::string out = "[";
  bool first = true;
  for (const std::string& attribute : normalize_object_attributes(attributes)) {
    if (!first) out.push_back(',');
    first = false;
    json::append_quoted(out, attribute);
  }
  out.push_back(']');
  return out;
}

// Running extremes skip a not-a-number operand, as fmin/fmax do.
void keep_min(std::optional<double>& current, double value) {
  current = current ? std::fmin(*current, value) : value;
}
void keep_max(std::optional<double>& current, double value) {
  current = current ? std::fmax(*current, value) : value;
}

// Objects with a start come first in time order, then any whose start is
// not a number, then those without a start.
int start_rank(const SceneObjectSignal& object) {
  if (!object.start_time) return 2;
  return std::isnan(*object.start_time) ? 1 : 0;
}

// Values are compared only when both are real numbers. A not-a-number start is neither less nor
// greater than anything, which would break the strict weak ordering the sort requires. Objects of
// equal rank 1 or 2 count as equivalent and keep their input order under the stable sort.
bool starts_before(const SceneObjectSignal& a, const SceneObjectSignal& b) {
  const int ra = start_rank(a);
  const int rb = start_rank(b);
  if (ra != rb) return ra < rb;
  return ra == 0 && *a.start_time < *b.start_time;
}

struct Group {
  std::string key;
  std::vector<SceneObjectSignal> objects;
};

// Sorting comes first because the track's label is taken from the earliest object, and the
// confidence fallback below depends on the order of the walk.
void add_group_rows(Group& group, ObjectEnrichmentRecords& out) {
  std::stable_sort(group.objects.begin(), group.objects.end(), starts_before);
  const std::string track_id = base::uuid_v4();
  std::optional<double> track_start;
  std::optional<double> track_end;
  double track_confidence = 0.0;
  std::vector<std::string> track_attributes;
  for (const SceneObjectSignal& object : group.objects) {
    if (object.start_time) keep_min(track_start, *object.start_time);
    // A detection without an end is treated as a single moment: start 3.0 with no end is stored as
    // 3.0 to 3.0, and that end also counts towards the track's.
    const std::optional<double> effective_end = object.end_time ? object.end_time : object.start_time;
    if (effective_end) keep_max(track_end, *effective_end);
    track_confidence = std::fmax(track_confidence, object.confidence.value_or(0.0));
    track_attributes.insert(track_attributes.end(), object.attributes.begin(),
                            object.attributes.end());

    PersistedObjectDetection row;
    row.id = base::uuid_v4();
    row.label = object.label;
    // A missing confidence takes the highest one seen so far in the group. Confidences 0.4, none,
    // 0.9 give rows of 0.4, 0.4 and 0.9, and a track of 0.9; a missing one in first place gives
    // 0.0.
    row.confidence = object.confidence.value_or(track_confidence);
    row.start_time = object.start_time;
    row.end_time = effective_end;
    row.normalized_box_json = object.normalized_box_json;
    row.attributes_json = attributes_json(object.attributes);
    row.mask_artifact_path = object.mask_artifact_path;
    row.track_id = track_id;
    row.detector = object.detector;
    row.prompt_text = object.prompt_text;
    out.detections.push_back(std::move(row));
  }

  PersistedObjectTrack track;
  track.id = track_id;
  track.label = group.objects.empty() ? std::string("object") : group.objects.front().label;
  track.confidence = track_confidence;
  track.start_time = track_start;
  track.end_time = track_end;
  // The grouping key is kept here, while the rows are linked through the generated track_id.
  track.track_key = group.key;
  track.attributes_json = attributes_json(track_attributes);
  out.tracks.push_back(std::move(track));
}

}  // namespace

std::optional<records::ObjectEnrichmentJob> build_object_enrichment_job(
    std::size_t scene_index, std::optional<std::string> scene_description,
    std::vector<SceneObjectSignal> objects, double frame_time) {
  // Without objects there is nothing to enrich, so the caller gets no job rather than an empty
  // one.
  if (objects.empty()) return std::nullopt;
  records::ObjectEnrichmentJob job;
  job.objects = std::move(objects);
  job.scene_description = std::move(scene_description);
  job.scene_index = scene_index;
  job.frame_time = frame_time;
  return job;
}

std::string object_enrichment_vision_prompt(const std::optional<std::string>& scene_description,
                                            std::span<const SceneObjectSignal> seed_objects) {
  // A description of blanks only is handled like a missing one. The view points into the caller's
  // string, which outlives the formatting below.
  std::string_view context = scene_description ? base::trim(*scene_description) : std::string_view();
  if (context.empty()) context = "No prior description.";
  std::string hints;
  if (seed_objects.empty()) {
    hints = "No seeded object hints.";
  } else {
    hints = "Seed object hints: ";
    for (std::size_t i = 0; i < seed_objects.size(); ++i) {
      if (i > 0) hints += ", ";
      hints += seed_objects[i].label;
    }
  }
  return fmt::format(
      "Analyze this video frame for salient objects to persist in the library.\n"
      "Prior scene context: {}\n{}{}",
      context, hints, kPromptFormat);
}

std::vector<std::string> normalize_object_attributes(const std::vector<std::string>& attributes) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& attribute : attributes) {
    std::string_view trimmed = base::trim(attribute);
    if (trimmed.empty()) continue;
    // Trimming and lowercasing come before the duplicate test, so " Black", "black" and "Standing"
    // become "black", "standing", in order of first appearance.
    std::string lowered = base::to_lower(trimmed);
    if (seen.insert(lowered).second) out.push_back(std::move(lowered));
  }
  return out;
}

ObjectEnrichmentRecords build_object_enrichment_records(std::span<const SceneObjectSignal> objects) {
  // Groups keep the order in which their first object appears, so the rows
  // of one input always come out in the same order.
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index_of;
  for (std::size_t position = 0; position < objects.size(); ++position) {
    const SceneObjectSignal& object = objects[position];
    // An object without a track id gets a key from its input position, such as
    // "__object_detection_2", so that several of them don't merge into one track.
    std::string key = object.track_id ? *object.track_id
                                      : fmt::format("__object_detection_{}", position);
    // The map stores an index, not a pointer, because groups may reallocate as it grows. The key
    // is copied into the map here, which leaves it free to be moved into the new group.
    auto [it, added] = index_of.try_emplace(key, groups.size());
    if (added) groups.push_back(Group{std::move(key), {}});
    groups[it->second].objects.push_back(object);
  }
  ObjectEnrichmentRecords out;
  for (Group& group : groups) add_group_rows(group, out);
  return out;
}

}  // namespace zarvo::ingestion::steps
