// The tag codec: tag texts to attribute pairs, and the tags column reader.
#include "db/records/scene_codec.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarvo::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A case without a pair means that the token must be rejected.
struct TokenCase {
  std::string token;
  std::optional<AttributePair> pair;
};

class SceneAttributeTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(SceneAttributeTokenTest, Parses) {
  EXPECT_EQ(parse_scene_attribute_token(GetParam().token), GetParam().pair)
      << "token: [" << GetParam().token << "]";
}

// The first colon splits key from value, so "time: 12:30" keeps 12:30 whole. Outer spaces go,
// Unicode ones included, but the double space inside "Jane  Doe" stays. Keys are lower-cased
// beyond ASCII too, and the last sigma takes its word-final form. A colon with nothing on either
// side of it gives no pair.
INSTANTIATE_TEST_SUITE_P(
    Tokens, SceneAttributeTokenTest,
    ::testing::Values(
        TokenCase{"  Director :  Jane  Doe \t", AttributePair{"director", "Jane  Doe"}},
        TokenCase{"Sunset", AttributePair{"tag", "Sunset"}},
        TokenCase{"TAG:Sunset", AttributePair{"tag", "Sunset"}},
        TokenCase{"time: 12:30", AttributePair{"time", "12:30"}},
        TokenCase{"\u00a0\u3000beach\u2003", AttributePair{"tag", "beach"}},
        TokenCase{"ΟΔΟΣ:x", AttributePair{"οδος", "x"}},
        TokenCase{":", std::nullopt}, TokenCase{"key:", std::nullopt},
        TokenCase{":value", std::nullopt}, TokenCase{" : ", std::nullopt},
        TokenCase{"", std::nullopt}, TokenCase{"   ", std::nullopt}));

TEST(SceneTagsToAttributePairsTest, DropsExactRepeatsOnly) {
  // Repeats are judged after parsing: eight tokens give three pairs. "tag:beach" equals "beach"
  // and both spellings of the mood key fall together, but "Beach" stays because values keep their
  // case.
  EXPECT_THAT(scene_tags_to_attribute_pairs({"beach", " beach ", "beach", "Beach", "tag:beach",
                                             "Mood:calm", "MOOD:calm", ":"}),
              ElementsAre(AttributePair{"tag", "beach"}, AttributePair{"tag", "Beach"},
                          AttributePair{"mood", "calm"}));
}

TEST(NormalizeTagListTest, TrimsDropsBlanksAndRepeatsKeepingFirstOccurrences) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // Trimming comes before the comparison, so " Dog" repeats "Dog", while "dog" is a different tag.
  // The result is not sorted: b, a, b, a gives b, a.
  const Case cases[] = {
      {{}, {}},
      {{" beach ", "beach", "", "dog"}, {"beach", "dog"}},
      {{"  ", "\t", "\u00a0"}, {}},
      {{"Dog", "dog", " Dog"}, {"Dog", "dog"}},
      {{"b", "a", "b", "a"}, {"b", "a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_tag_list(c.in), c.out);
}

TEST(ParseSceneTagsJsonTest, KeepsStringsOfAnArrayAsTheyAre) {
  // Unlike the list normalizer, the reader keeps blanks, outer spaces and repeats. A line break
  // after the array is accepted.
  EXPECT_THAT(parse_scene_tags_json(R"([" a ", "", "a", "a"])" "\n"),
              ElementsAre(" a ", "", "a", "a"));
  // A missing value, plain text, an array of numbers, text after the array and an empty string all
  // give an empty list and no error.
  for (std::optional<std::string> bad :
       {std::optional<std::string>(), std::optional<std::string>("a, b"),
        std::optional<std::string>("[1, 2]"), std::optional<std::string>(R"(["a"] x)"),
        std::optional<std::string>("")}) {
    EXPECT_THAT(parse_scene_tags_json(bad), IsEmpty()) << bad.value_or("(none)");
  }
}

}  // namespace
}  // namespace zarvo::db
