/*
 * Turns vision replies, held as literal text, into scene labels and objects and compares the
 * results field by field. A reply is first expanded by clean_json_candidates into texts that might
 * be JSON, and parse_structured_scene_signal_output takes its answer from the first of them that
 * carries a usable signal, or returns nullopt. Labels, boxes and objects then have tables of their
 * own, since their rules for bad values differ. The helpers parse_ok and objects_of go through the
 * full parser, so a rule tested with them also depends on the candidate step. Objects without
 * times take the frame time passed in by the caller.
 */
#include "ingestion/steps/vision_reply_parser.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zarvo::ingestion::steps {
namespace {

using records::SceneObjectSignal;
using Strings = std::vector<std::string>;

// No reply below contains this time, so a 12.5 in a result can only have come from the fallback to
// the frame time.
constexpr double kFrame = 12.5;

// EXPECT_TRUE does not stop the test, so a reply that yields nothing is reported with its text and
// an empty output is returned. The caller's field checks then fail in the normal way instead of
// reading an empty optional.
SceneSignalOutput parse_ok(const std::string& reply, double frame = kFrame) {
  std::optional<SceneSignalOutput> out = parse_structured_scene_signal_output(reply, frame);
  EXPECT_TRUE(out.has_value()) << reply;
  return out.value_or(SceneSignalOutput{});
}

// The argument is a whole JSON array, brackets included. At least one member must be usable,
// because a reply with no usable signal is nullopt and parse_ok counts that as a failure.
std::vector<SceneObjectSignal> objects_of(const std::string& objects_json) {
  return parse_ok(R"({"objects": )" + objects_json + "}").objects;
}

// Builds the record expected for an object known by name only: both times equal the frame time and
// the optional fields stay unset. The label is stored as given, so pass it in its normalised form,
// "desk-lamp" rather than "Desk Lamp".
SceneObjectSignal bare(std::string label, double time = kFrame) {
  SceneObjectSignal s;
  s.label = std::move(label);
  s.start_time = time;
  s.end_time = time;
  return s;
}

// Candidates come in a fixed order: the raw reply, the text without outer blanks and code fence,
// then the span from the first opening brace to the last closing one. The second is left out when
// it is empty or equals the raw reply; the span is kept even if it repeats an earlier entry. That
// is why a plain body is listed twice, and a fenced one gives the fenced text followed by the body
// two times.
TEST(VisionReplyParserTest, CandidateLadder) {
  const std::string body = R"({"topics": ["Cooking"]})";
  struct Case {
    std::string reply;
    Strings candidates;
  };
  const std::vector<Case> cases = {
      {body, {body, body}},
      {"```json\n" + body + "\n```", {"```json\n" + body + "\n```", body, body}},
      {"Here you go: " + body + " Hope it helps.",
       {"Here you go: " + body + " Hope it helps.", body}},
      {"```\n```", {"```\n```"}},
      {"} no object {", {"} no object {"}},
      {"  plain  ", {"  plain  ", "plain"}},
      // Truncated reply: no closing brace, so there is no span candidate.
      {R"({"topics": ["Cook)", {R"({"topics": ["Cook)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_json_candidates(c.reply), c.candidates) << c.reply;
  }
}

TEST(VisionReplyParserTest, RepliesThroughEachCandidate) {
  const std::string body = R"({"topics": ["Cooking"], "emotions": ["Joy"]})";
  // The first reply parses as it stands, the two fenced ones need the fence removed, and the last
  // has prose on both sides, so only its brace span is valid JSON. The third also has its closing
  // fence on the same line as the body.
  for (const std::string& reply : {body, "```json\n" + body + "\n```", "```\n" + body + "```",
                                   "Sure! Here is the JSON: " + body + "\nLet me know."}) {
    SceneSignalOutput out = parse_ok(reply);
    EXPECT_EQ(out.topics, Strings{"cooking"}) << reply;
    EXPECT_EQ(out.emotions, Strings{"joy"}) << reply;
  }
}

// Valid JSON is not enough: some label or object must survive. Keys are case-sensitive, so
// "Topics" is ignored, and a "visuals" key of the wrong type still hides a good "visual" list.
TEST(VisionReplyParserTest, RepliesWithoutSignalGiveNothing) {
  for (const std::string reply :
       {"", "   ", "{}", R"({"emotions": []})", R"(["climate", "joy"])", "not json at all",
        R"({"topics": ["Cook)", R"({"topics": ["   ", 3, null]})",
        R"({"visuals": "Indoor", "visual": ["indoor"]})", R"({"objects": [{"label": 3}]})",
        R"({"objects": "chair"})", R"({"Topics": ["cooking"]})"}) {
    EXPECT_EQ(parse_structured_scene_signal_output(reply, kFrame), std::nullopt) << reply;
  }
}

TEST(VisionReplyParserTest, LaterCandidateWinsWhenEarlierHasNoSignal) {
  // The whole reply parses (as an empty object after the fence is gone) but
  // says nothing; the brace span is the same text, so nothing wins.
  EXPECT_EQ(parse_structured_scene_signal_output("```json\n{}\n```", kFrame), std::nullopt);
  // Prose around JSON fails candidates 1 and 2; the span carries the signal.
  EXPECT_EQ(parse_ok(R"(Answer {"gestures": ["Wave"]} done)").gestures, Strings{"wave"});
  // An array never wins, but the brace span inside it is a candidate of its own.
  EXPECT_EQ(parse_ok(R"([{"topics": ["a"]}])").topics, Strings{"a"});
}

TEST(VisionReplyParserTest, LabelListsAreNormalisedAndDeduplicated) {
  SceneSignalOutput out = parse_ok(R"({"topics": ["Climate", "climate", "  CLIMATE  "]})");
  EXPECT_EQ(out.topics, Strings{"climate"});
  EXPECT_TRUE(out.emotions.empty());
  EXPECT_TRUE(out.gestures.empty());
  EXPECT_TRUE(out.visuals.empty());
  EXPECT_TRUE(out.objects.empty());

  // "visual" is read when "visuals" is absent. Both spellings normalise to "close-up", and
  // duplicates are dropped after that step, so one label remains.
  EXPECT_EQ(parse_ok(R"({"visual": ["Close Up", "close_up"]})").visuals, Strings{"close-up"});
  // With both keys present the lists are not merged; "visuals" wins.
  EXPECT_EQ(parse_ok(R"({"visuals": ["Wide"], "visual": ["narrow"]})").visuals, Strings{"wide"});
  // Unusable members are skipped one by one and the rest keep their order. The extra parentheses
  // around the expected list stop the macro from splitting it at its comma.
  EXPECT_EQ(parse_ok(R"({"emotions": ["Joy", 1, {"a": 1}, "", "Calm"]})").emotions,
            (Strings{"joy", "calm"}));
}

TEST(VisionReplyParserTest, NormalizeLabel) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Outer whitespace is trimmed first, then an inner run of whitespace becomes one dash, so "a
  // \t\n b" gives "a-b". Underscores turn into dashes but are not trimmed, hence "-x-". Trimming
  // and lower-casing also work beyond ASCII, and a label with nothing left is nullopt.
  const std::vector<Case> cases = {
      {"Close Up", "close-up"},
      {"hand_gesture", "hand-gesture"},
      {"  Indoor  ", "indoor"},
      {"a \t\n b", "a-b"},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"\u3000Ünïcode\u00a0CASE\u3000", "ünïcode-case"},  // ideographic and no-break spaces
      {"ÀÉÎ Ψ", "àéî-ψ"},
      {"_x_", "-x-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_scene_signal_label(c.in), c.out) << c.in;
  }
}

TEST(VisionReplyParserTest, Boxes) {
  struct Case {
    std::string box;
    std::optional<std::string> out;
  };
  // A box needs exactly four JSON numbers; numeric strings and null are refused. Values are not
  // limited to 0..1. Integers are written as doubles, so 0 becomes 0.0 and 18446744073709551615,
  // which a double cannot hold exactly, becomes 1.8446744073709552e19.
  const std::vector<Case> cases = {
      {"[0.12, 0.2, 0.35, 0.8]", "[0.12,0.2,0.35,0.8]"},
      {"[0, 0, 1, 1]", "[0.0,0.0,1.0,1.0]"},
      {"[-1, 2.5, 100, 0.1]", "[-1.0,2.5,100.0,0.1]"},
      {"[18446744073709551615, 1e-7, 0, 0]", "[1.8446744073709552e19,1e-7,0.0,0.0]"},
      {"[0.1, 0.2, 0.3]", std::nullopt},
      {"[0.1, 0.2, 0.3, 0.4, 0.5]", std::nullopt},
      {R"(["0.1", "0.2", "0.3", "0.4"])", std::nullopt},
      {"[0.1, 0.2, null, 0.4]", std::nullopt},
      {R"({"x": 1})", std::nullopt},
      {"0.5", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_object_bbox(nlohmann::json::parse(c.box)), c.out) << c.box;
  }
}

TEST(VisionReplyParserTest, BareStringObjects) {
  EXPECT_EQ(objects_of(R"(["Chair", "chair", "  ", 7, "Desk Lamp"])"),
            (std::vector<SceneObjectSignal>{bare("chair"), bare("desk-lamp")}));
}

// Uses the camel-case spellings of the keys. Strings are trimmed, a blank "promptText" leaves its
// field unset, an unknown key is ignored, and a confidence of 1.7 is kept without clamping.
TEST(VisionReplyParserTest, ObjectMemberFields) {
  std::vector<SceneObjectSignal> objects = objects_of(R"([{
      "label": " Red_Car ", "confidence": 1.7, "startTime": 3, "endTime": 4.5,
      "trackId": "  t1 ", "normalizedBox": [0.12, 0.2, 0.35, 0.8],
      "attributes": [" Black ", "black", "", 3, "Standing_Up"],
      "maskArtifactPath": " /m.png ", "detector": " vlm ", "promptText": "  ", "extra": true}])");
  ASSERT_EQ(objects.size(), 1u);
  SceneObjectSignal expected;
  expected.label = "red-car";
  expected.confidence = 1.7;
  expected.start_time = 3.0;
  expected.end_time = 4.5;
  expected.track_id = "t1";
  expected.normalized_box_json = "[0.12,0.2,0.35,0.8]";
  // Attributes are trimmed, lower-cased and deduplicated, but unlike labels they keep their
  // underscores.
  expected.attributes = {"black", "standing_up"};
  expected.mask_artifact_path = "/m.png";
  expected.detector = "vlm";
  EXPECT_EQ(objects[0], expected);
}

TEST(VisionReplyParserTest, ObjectMemberLabelAndTimes) {
  struct Case {
    std::string member;
    std::optional<SceneObjectSignal> out;
  };
  auto with = [](std::string label, double start, double end) {
    SceneObjectSignal s = bare(std::move(label));
    s.start_time = start;
    s.end_time = end;
    return s;
  };
  // The first key present decides, even with a bad value: a numeric "label" is not rescued by
  // "name", nor a text "start_time" by "startTime". A missing or unusable start becomes the frame
  // time, and a missing or null end copies the start, so a start of 3.5 alone gives 3.5 to 3.5.
  const std::vector<Case> cases = {
      {R"({"name": "Microphone"})", bare("microphone")},
      {R"({"object": "Cup"})", bare("cup")},
      {R"({"label": 5, "name": "Cup"})", std::nullopt},
      {R"({"label": "  "})", std::nullopt},
      {R"({"confidence": 0.5})", std::nullopt},
      {R"({"label": "cup", "start_time": 3.5})", with("cup", 3.5, 3.5)},
      {R"({"label": "cup", "start_time": "3.5"})", bare("cup")},
      {R"({"label": "cup", "start_time": "x", "startTime": 2})", bare("cup")},
      {R"({"label": "cup", "end_time": 20})", with("cup", kFrame, 20)},
      {R"({"label": "cup", "start_time": 1, "end_time": null})", with("cup", 1, 1)},
  };
  for (const Case& c : cases) {
    std::optional<SceneSignalOutput> out =
        parse_structured_scene_signal_output(R"({"objects": [)" + c.member + "]}", kFrame);
    // The member is the reply's only content, so rejecting it leaves no signal and the whole parse
    // is nullopt, not an output with an empty object list.
    if (!c.out) {
      EXPECT_EQ(out, std::nullopt) << c.member;
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.member;
    ASSERT_EQ(out->objects.size(), 1u) << c.member;
    EXPECT_EQ(out->objects[0], *c.out) << c.member;
  }
}

TEST(VisionReplyParserTest, ObjectMemberOptionalFields) {
  struct Case {
    std::string extra;
    std::optional<double> confidence;
    std::optional<std::string> box;
    std::optional<std::string> track;
  };
  // A bad optional value leaves its field unset without costing the object. Box keys differ from
  // the others: an invalid "normalized_box" lets a valid "bbox" take over, whereas a blank
  // "track_id" still blocks "trackId".
  const std::vector<Case> cases = {
      {R"("confidence": "0.9")", std::nullopt, std::nullopt, std::nullopt},
      {R"("confidence": 1)", 1.0, std::nullopt, std::nullopt},
      {R"("normalized_box": [1, 2, 3], "bbox": [0, 0, 1, 1])", std::nullopt, "[0.0,0.0,1.0,1.0]",
       std::nullopt},
      {R"("box": [0.5, 0.5, 1, 1])", std::nullopt, "[0.5,0.5,1.0,1.0]", std::nullopt},
      {R"("bbox": ["0", "0", "1", "1"])", std::nullopt, std::nullopt, std::nullopt},
      {R"("bbox": [0, 0, 1, 1, 1])", std::nullopt, std::nullopt, std::nullopt},
      {R"("normalized_box": [0, 0, 0.5, 0.5], "box": [0, 0, 1, 1])", std::nullopt,
       "[0.0,0.0,0.5,0.5]", std::nullopt},
      {R"("track_id": 7)", std::nullopt, std::nullopt, std::nullopt},
      {R"("track_id": "   ", "trackId": "t2")", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<SceneObjectSignal> objects = objects_of(R"([{"label": "cup", )" + c.extra + "}]");
    ASSERT_EQ(objects.size(), 1u) << c.extra;
    EXPECT_EQ(objects[0].confidence, c.confidence) << c.extra;
    EXPECT_EQ(objects[0].normalized_box_json, c.box) << c.extra;
    EXPECT_EQ(objects[0].track_id, c.track) << c.extra;
  }
}

// Records are duplicates when normalised label, start, end and track id all match; confidence does
// not count. The eight members shrink to five: tracks "a" and "b", one record without a track (a
// blank id counts as none), one bare name and one record at the frame time.
TEST(VisionReplyParserTest, ObjectDeduplication) {
  std::vector<SceneObjectSignal> objects = objects_of(R"([
      {"label": "cup", "start_time": 1, "end_time": 2, "track_id": "a"},
      {"label": "Cup", "start_time": 1, "end_time": 2, "track_id": "b"},
      {"label": "cup", "start_time": 1, "end_time": 2},
      {"label": "CUP", "start_time": 1, "end_time": 2, "confidence": 0.3},
      {"label": "cup", "start_time": 1, "end_time": 2, "track_id": " "},
      "cup",
      "Cup",
      {"label": "cup"}])");
  ASSERT_EQ(objects.size(), 5u);
  EXPECT_EQ(objects[0].track_id, "a");
  EXPECT_EQ(objects[1].track_id, "b");
  EXPECT_EQ(objects[2].track_id, std::nullopt);
  EXPECT_EQ(objects[2].confidence, std::nullopt);  // the first of the duplicates stays
  EXPECT_EQ(objects[3], bare("cup"));               // bare names have their own seen-set
  EXPECT_EQ(objects[4], bare("cup"));               // a record at the frame time is not a bare name
}

// The two zeros compare equal as doubles, yet the deduplication key tells them apart, so both
// objects stay.
TEST(VisionReplyParserTest, ZeroTimesOfDifferentSignAreDifferentKeys) {
  std::vector<SceneObjectSignal> objects = objects_of(R"([
      {"label": "cup", "start_time": 0.0}, {"label": "cup", "start_time": -0.0}])");
  EXPECT_EQ(objects.size(), 2u);
}

}  // namespace
}  // namespace zarvo::ingestion::steps
