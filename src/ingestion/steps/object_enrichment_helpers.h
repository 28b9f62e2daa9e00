// Object enrichment takes a second look at the scenes whose description
// named salient objects: the deferred job record, the prompt for the vision
// model, and the conversion of the parsed objects into detection and track
// rows. Pure apart from drawing random row ids.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ingestion/persist/object_enrichment_rows.h"
#include "records/records.h"

namespace zarvo::ingestion::steps {

// A job holding the scene's objects as seed hints; nothing when there are
// no objects (the other inputs are dropped then).
std::optional<records::ObjectEnrichmentJob> build_object_enrichment_job(
    std::size_t scene_index, std::optional<std::string> scene_description,
    std::vector<records::SceneObjectSignal> objects, double frame_time);

// The request for one frame: the prior description, the seed labels and
// the strict JSON answer format.
std::string object_enrichment_vision_prompt(const std::optional<std::string>& scene_description,
                                            std::span<const records::SceneObjectSignal> seed_objects);

// Trimmed, lower-cased, blanks dropped, first occurrence kept; underscores
// and inner spaces stay.
std::vector<std::string> normalize_object_attributes(const std::vector<std::string>& attributes);

struct ObjectEnrichmentRecords {
  std::vector<persist::PersistedObjectDetection> detections;
  std::vector<persist::PersistedObjectTrack> tracks;
};

// All objects of one video as rows: one track per model track id (an object
// without one is a track of its own), one detection per object. Tracks come
// in the order their first object appears in `objects`; each track's
// detections in start-time order.
ObjectEnrichmentRecords build_object_enrichment_records(
    std::span<const records::SceneObjectSignal> objects);

}  // namespace zarvo::ingestion::steps
