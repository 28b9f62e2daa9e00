/*
 * Checks the helpers that turn object signals into a vision prompt, a job, cleaned attributes and
 * finally track and detection records. Signals go in as plain values and results are compared
 * directly, with no database or model involved. Signals that share a track id form one group, a
 * signal without one forms its own, and each group yields a track whose id its detections carry.
 * Within a group the rows are ordered by start time, while the groups keep the order in which they
 * were first seen.
 */
#include "ingestion/steps/object_enrichment_helpers.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/uuid.h"

namespace zarvo::ingestion::steps {
namespace {

using records::SceneObjectSignal;

// The optional numbers come in the order start, end, confidence. They have the same type, so
// swapped arguments would still compile.
SceneObjectSignal object(std::string label, std::optional<double> start,
                         std::optional<double> end = std::nullopt,
                         std::optional<double> confidence = std::nullopt,
                         std::optional<std::string> track = std::nullopt,
                         std::vector<std::string> attributes = {}) {
  SceneObjectSignal s;
  s.label = std::move(label);
  s.start_time = start;
  s.end_time = end;
  s.confidence = confidence;
  s.track_id = std::move(track);
  s.attributes = std::move(attributes);
  return s;
}

// The text starts with two line breaks, because the heads in the table end without one. Together
// they leave a blank line before the instructions.
constexpr const char* kPromptTail = R"(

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

TEST(ObjectEnrichmentHelpersTest, PromptByteForByte) {
  // A missing description and one of nothing but white space give the same head; other
  // descriptions are trimmed. Seed labels keep their order and their duplicates, so mic, mic,
  // chair stays as it is.
  struct Case {
    std::optional<std::string> description;
    std::vector<SceneObjectSignal> seeds;
    std::string head;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {},
       "Analyze this video frame for salient objects to persist in the library.\n"
       "Prior scene context: No prior description.\nNo seeded object hints."},
      {"  \n ", {},
       "Analyze this video frame for salient objects to persist in the library.\n"
       "Prior scene context: No prior description.\nNo seeded object hints."},
      {"  A host at a desk.\n", {object("mic", 1.0), object("mic", 2.0), object("chair", 1.0)},
       "Analyze this video frame for salient objects to persist in the library.\n"
       "Prior scene context: A host at a desk.\nSeed object hints: mic, mic, chair"},
  };
  for (const Case& c : cases) {
    // Full equality, so a changed blank or line break anywhere in the prompt fails the test.
    EXPECT_EQ(object_enrichment_vision_prompt(c.description, c.seeds), c.head + kPromptTail);
  }
}

TEST(ObjectEnrichmentHelpersTest, JobNeedsObjects) {
  // Without objects there is no job, even though a description and a frame time are given.
  EXPECT_EQ(build_object_enrichment_job(3, "desc", {}, 4.5), std::nullopt);
  std::optional<records::ObjectEnrichmentJob> job =
      build_object_enrichment_job(3, "desc", {object("cup", 4.5)}, 4.5);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->scene_index, 3u);
  EXPECT_EQ(job->scene_description, "desc");
  EXPECT_EQ(job->frame_time, 4.5);
  EXPECT_EQ(job->objects, std::vector<SceneObjectSignal>{object("cup", 4.5)});
}

TEST(ObjectEnrichmentHelpersTest, NormalizeAttributes) {
  // Eight inputs leave four. Each is trimmed and put in lower case, blank ones are dropped, and
  // the first of equal results keeps its place. Lower case covers É as well, while inner blanks
  // and underscores stay.
  EXPECT_EQ(normalize_object_attributes({" Red ", "red", "", "  ", "Shiny Metal", "standing_up",
                                         "ÉCLAT", "éclat"}),
            (std::vector<std::string>{"red", "shiny metal", "standing_up", "éclat"}));
}

// Two cups without a track id are not joined, although their labels match. Each object gets a
// made-up key, numbered from 0, and a track of its own.
TEST(ObjectEnrichmentHelpersTest, UntrackedObjectsAreTracksOfTheirOwn) {
  ObjectEnrichmentRecords records = build_object_enrichment_records(
      std::vector<SceneObjectSignal>{object("cup", 3.0), object("cup", 1.0), object("lamp", 2.0)});
  ASSERT_EQ(records.tracks.size(), 3u);
  ASSERT_EQ(records.detections.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records.tracks[i].track_key, "__object_detection_" + std::to_string(i));
    // A detection points to its track by the generated id, not by the key.
    EXPECT_EQ(records.detections[i].track_id, records.tracks[i].id);
    EXPECT_TRUE(base::is_valid_uuid(records.tracks[i].id));
    EXPECT_TRUE(base::is_valid_uuid(records.detections[i].id));
    EXPECT_EQ(records.detections[i].attributes_json, "[]");
  }
  // The cup at 1.0 stays second behind the one at 3.0: sorting by time happens inside a group, and
  // here each group has a single member.
  EXPECT_EQ(records.detections[1].start_time, 1.0);
  EXPECT_NE(records.detections[0].id, records.detections[1].id);
}

// The object at 5.0 is given first but comes out second. It has no end, so its end becomes its
// start, 5.0. The track then spans 2.0 to 5.0 and takes the larger confidence, 0.9.
TEST(ObjectEnrichmentHelpersTest, TwoObjectTrack) {
  ObjectEnrichmentRecords records = build_object_enrichment_records(std::vector<SceneObjectSignal>{
      object("mic", 5.0, std::nullopt, 0.9, "t1"), object("microphone", 2.0, 3.0, 0.4, "t1")});
  ASSERT_EQ(records.detections.size(), 2u);
  ASSERT_EQ(records.tracks.size(), 1u);
  const auto& first = records.detections[0];
  const auto& second = records.detections[1];
  EXPECT_EQ(first.start_time, 2.0);
  EXPECT_EQ(first.end_time, 3.0);
  EXPECT_EQ(first.confidence, 0.4);
  EXPECT_EQ(second.start_time, 5.0);
  EXPECT_EQ(second.end_time, 5.0);
  EXPECT_EQ(second.confidence, 0.9);
  const auto& track = records.tracks[0];
  EXPECT_EQ(track.start_time, 2.0);
  EXPECT_EQ(track.end_time, 5.0);
  EXPECT_EQ(track.confidence, 0.9);
  EXPECT_EQ(track.track_key, "t1");
  // Here the label comes from the earliest object, not from the more confident mic.
  EXPECT_EQ(track.label, "microphone");
  EXPECT_EQ(first.track_id, track.id);
  EXPECT_EQ(second.track_id, track.id);
}

// A row keeps its own confidence if it has one. Otherwise it takes the largest seen so far in its
// track, or 0.0 if there is none yet; later values do not reach back. In the third case the first
// row stays 0.0 although 0.3 follows. Values above 1 are not clamped.
TEST(ObjectEnrichmentHelpersTest, MissingConfidenceTakesTheTrackRunningMaximum) {
  struct Case {
    std::optional<double> first;
    std::optional<double> second;
    double first_row;
    double second_row;
    double track;
  };
  const std::vector<Case> cases = {
      {0.7, std::nullopt, 0.7, 0.7, 0.7},
      {std::nullopt, std::nullopt, 0.0, 0.0, 0.0},
      {std::nullopt, 0.3, 0.0, 0.3, 0.3},
      {1.7, 0.2, 1.7, 0.2, 1.7},
  };
  for (const Case& c : cases) {
    // The starts 1.0 and 2.0 fix the order of the rows, on which the running maximum depends.
    ObjectEnrichmentRecords records = build_object_enrichment_records(std::vector<SceneObjectSignal>{
        object("a", 1.0, std::nullopt, c.first, "t"), object("a", 2.0, std::nullopt, c.second, "t")});
    ASSERT_EQ(records.detections.size(), 2u);
    EXPECT_EQ(records.detections[0].confidence, c.first_row);
    EXPECT_EQ(records.detections[1].confidence, c.second_row);
    EXPECT_EQ(records.tracks[0].confidence, c.track);
  }
}

// Track t gets its start from the one object that has a start, 3.0. Its end is the larger of 3.0,
// filled in from that start, and 4.0. An object with neither time leaves its track without times.
TEST(ObjectEnrichmentHelpersTest, TimesWithoutStartOrEnd) {
  ObjectEnrichmentRecords records = build_object_enrichment_records(std::vector<SceneObjectSignal>{
      object("a", std::nullopt, std::nullopt, 0.5, "t"), object("a", std::nullopt, 4.0, 0.5, "t"),
      object("a", 3.0, std::nullopt, 0.5, "t"), object("b", std::nullopt)});
  ASSERT_EQ(records.detections.size(), 4u);
  ASSERT_EQ(records.tracks.size(), 2u);
  // Objects without a start sort last, in input order.
  EXPECT_EQ(records.detections[0].start_time, 3.0);
  // This row and the next differ only in their end, which shows that the two kept their input
  // order.
  EXPECT_EQ(records.detections[1].start_time, std::nullopt);
  EXPECT_EQ(records.detections[1].end_time, std::nullopt);
  EXPECT_EQ(records.detections[2].end_time, 4.0);
  EXPECT_EQ(records.tracks[0].start_time, 3.0);
  EXPECT_EQ(records.tracks[0].end_time, 4.0);
  EXPECT_EQ(records.tracks[1].start_time, std::nullopt);
  EXPECT_EQ(records.tracks[1].end_time, std::nullopt);
  EXPECT_EQ(records.tracks[1].label, "b");
}

// Attributes are cleaned first and then stored as the text of a JSON array. A track holds the
// union over its objects in first-seen order, so red appears once. Quotes and backslashes are
// escaped; ü is written as it is.
TEST(ObjectEnrichmentHelpersTest, AttributeTexts) {
  ObjectEnrichmentRecords records = build_object_enrichment_records(std::vector<SceneObjectSignal>{
      object("car", 1.0, std::nullopt, std::nullopt, std::nullopt, {"Red", "red", "shiny"}),
      object("x", 1.0, std::nullopt, std::nullopt, "t", {"red"}),
      object("x", 2.0, std::nullopt, std::nullopt, "t", {"red", "blue", "say \"hi\"\\ü"})});
  ASSERT_EQ(records.detections.size(), 3u);
  EXPECT_EQ(records.detections[0].attributes_json, R"(["red","shiny"])");
  EXPECT_EQ(records.tracks[0].attributes_json, R"(["red","shiny"])");
  EXPECT_EQ(records.detections[2].attributes_json, R"(["red","blue","say \"hi\"\\ü"])");
  EXPECT_EQ(records.tracks[1].attributes_json, R"(["red","blue","say \"hi\"\\ü"])");
}

// Group zz comes first because its first object does, although a starts earlier, at 1.0. Its two
// rows stand together and are sorted inside the group, so 8.0 precedes 9.0.
TEST(ObjectEnrichmentHelpersTest, GroupsComeInFirstSeenOrder) {
  ObjectEnrichmentRecords records = build_object_enrichment_records(std::vector<SceneObjectSignal>{
      object("z", 9.0, std::nullopt, std::nullopt, "zz"), object("a", 1.0),
      object("z", 8.0, std::nullopt, std::nullopt, "zz"), object("m", 5.0, std::nullopt, std::nullopt, "mm")});
  ASSERT_EQ(records.tracks.size(), 3u);
  EXPECT_EQ(records.tracks[0].track_key, "zz");
  EXPECT_EQ(records.tracks[1].track_key, "__object_detection_1");
  EXPECT_EQ(records.tracks[2].track_key, "mm");
  ASSERT_EQ(records.detections.size(), 4u);
  EXPECT_EQ(records.detections[0].start_time, 8.0);
  EXPECT_EQ(records.detections[1].start_time, 9.0);
  EXPECT_EQ(records.detections[2].label, "a");
  EXPECT_EQ(records.detections[3].label, "m");
}

TEST(ObjectEnrichmentHelpersTest, CopiedFieldsAndEmptyInput) {
  SceneObjectSignal full = object("cup", 1.0, 2.0, 0.5, "t");
  // The box is already JSON text and has to arrive unchanged, as do the other three fields.
  full.normalized_box_json = "[0.0,0.0,1.0,1.0]";
  full.mask_artifact_path = "/m.png";
  full.detector = "vlm";
  full.prompt_text = "cup";
  ObjectEnrichmentRecords records = build_object_enrichment_records(std::vector<SceneObjectSignal>{full});
  ASSERT_EQ(records.detections.size(), 1u);
  EXPECT_EQ(records.detections[0].normalized_box_json, full.normalized_box_json);
  EXPECT_EQ(records.detections[0].mask_artifact_path, full.mask_artifact_path);
  EXPECT_EQ(records.detections[0].detector, full.detector);
  EXPECT_EQ(records.detections[0].prompt_text, full.prompt_text);
  // The signal's own track id survives as the track's key; the detection holds the generated id
  // instead.
  EXPECT_NE(records.detections[0].track_id, "t");

  // No input gives two empty lists, with no placeholder track.
  ObjectEnrichmentRecords none = build_object_enrichment_records({});
  EXPECT_TRUE(none.detections.empty());
  EXPECT_TRUE(none.tracks.empty());
}

}  // namespace
}  // namespace zarvo::ingestion::steps
