// One scene (shot) of a video as the library stores and hands it around, with
// the persons seen in it, and its camelCase JSON form (the element of a
// compressed scene list).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value_reader.h"
#include "base/result.h"

namespace zarvo::storage {

// One person linked to a scene.
struct SceneCastPerson {
  std::string id;  // face cluster id (scene_cast.person_id)
  std::optional<std::string> name;
  std::optional<std::string> thumbnail_path;
  std::string source;  // who made the link
  std::optional<double> confidence;
  std::optional<std::string> created_at;
  bool operator==(const SceneCastPerson&) const = default;
};

// One scene; fields in the order of their JSON keys.
struct Scene {
  std::string id;
  std::string video_id;
  double start_time = 0.0;  // seconds from the start of the video
  double end_time = 0.0;
  std::optional<std::string> summary;
  std::optional<std::string> title;
  std::optional<std::string> vision_description;
  std::optional<std::string> thumbnail_path;
  std::optional<double> thumbnail_timestamp;
  std::optional<std::vector<std::string>> tags;
  std::optional<int64_t> rating;
  std::optional<int64_t> start_frame;
  std::optional<int64_t> end_frame;
  std::optional<std::string> created_at;
  std::optional<std::string> source_segment_id;
  std::vector<SceneCastPerson> people;
  bool operator==(const Scene&) const = default;
};

// Compact JSON with all sixteen keys in order (absent values null, "people"
// always an array). Non-finite floats are written as null.
std::string scene_to_json(const Scene& scene);
std::string scene_cast_person_to_json(const SceneCastPerson& person);

// The strict reader's entry points (found by argument-dependent lookup when a
// record holds scenes).
json::ReadStatus read_json(json::ValueReader& reader, Scene& out);
json::ReadStatus read_json(json::ValueReader& reader, SceneCastPerson& out);

// Strict reading of the object form (or the array form, values in key order).
Result<Scene> scene_from_json(std::string_view text);

// A JSON array of strings in text, made distinct, trimmed and non-empty in
// order of first appearance; anything unreadable gives the empty list.
std::vector<std::string> parse_string_array_json(const std::optional<std::string>& text);

}  // namespace zarvo::storage
