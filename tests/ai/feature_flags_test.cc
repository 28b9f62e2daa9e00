/*
 * Checks how feature switches are read from environment variables and how performance profiles are
 * read from JSON. Most switch tests hand FeatureFlags::detect a lookup backed by a map, so they
 * don't depend on the machine; one test changes the real process environment instead. The profile
 * tests parse short JSON texts and check the resulting value or the wording of the error.
 */
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "ai/feature_flags.h"
#include "ai/performance_profile.h"
#include "base/json/reader.h"

namespace zarvo::ai {
namespace {

// Answers each lookup from the map. A missing key gives nullopt, which detect must tell apart from
// a key holding empty text: the first keeps the default, the second turns a switch off.
// std::less<> lets find take the string_view without building a std::string.
FeatureFlags detect_with(std::map<std::string, std::string, std::less<>> env) {
  return FeatureFlags::detect([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(FeatureFlagsTest, DefaultsWhenNothingIsSet) {
  const FeatureFlags f = detect_with({});
  EXPECT_TRUE(f.profile_enabled);
  EXPECT_FALSE(f.search_tuned_params_enabled);
  EXPECT_TRUE(f.ingestion_budget_enforcement_enabled);
  EXPECT_FALSE(f.search_quality_floor_enforced);
  EXPECT_TRUE(f.task_model_selection_v1);
  EXPECT_TRUE(f.montage_workspace_v1);
}

TEST(FeatureFlagsTest, OnlyTheExactTextTrueTurnsASwitchOn) {
  struct Case {
    std::string value;
    bool tuned;    // default off
    bool profile;  // default on
  };
  // Each text is given to two switches with opposite defaults, which separates "turned off" from
  // "left at the default". "1" switches the default-on profile off, while the non-UTF-8 bytes
  // leave it on.
  const Case cases[] = {
      {"true", true, true},   {"TRUE", false, false},  {"True", false, false},
      {"1", false, false},    {"yes", false, false},   {" true", false, false},
      {"true ", false, false}, {"false", false, false}, {"", false, false},
      {"\xff\xfe", false, true},  // not UTF-8: the default stays
  };
  for (const Case& c : cases) {
    const FeatureFlags f = detect_with({{"ZARVO_SEARCH_TUNED_PARAMS_ENABLED", c.value},
                                        {"ZARVO_PROFILE_ENABLED", c.value}});
    EXPECT_EQ(f.search_tuned_params_enabled, c.tuned) << '"' << c.value << '"';
    EXPECT_EQ(f.profile_enabled, c.profile) << '"' << c.value << '"';
  }
}

TEST(FeatureFlagsTest, ReadsTheProcessEnvironmentAtEveryCall) {
  // The last argument of setenv overwrites an existing value. The closing unsetenv also keeps this
  // variable from leaking into later tests of the same process.
  ASSERT_EQ(setenv("ZARVO_INGESTION_BUDGET_ENFORCEMENT_ENABLED", "no", 1), 0);
  EXPECT_FALSE(FeatureFlags::detect().ingestion_budget_enforcement_enabled);
  ASSERT_EQ(setenv("ZARVO_INGESTION_BUDGET_ENFORCEMENT_ENABLED", "true", 1), 0);
  EXPECT_TRUE(FeatureFlags::detect().ingestion_budget_enforcement_enabled);
  ASSERT_EQ(unsetenv("ZARVO_INGESTION_BUDGET_ENFORCEMENT_ENABLED"), 0);
  EXPECT_TRUE(FeatureFlags::detect().ingestion_budget_enforcement_enabled);
}

TEST(PerformanceProfileTest, ReadsTheFiveAcceptedTexts) {
  const std::pair<const char*, PerformanceProfile> cases[] = {
      {R"("eco")", PerformanceProfile::kEfficient},
      {R"("efficient")", PerformanceProfile::kEfficient},
      {R"("balanced")", PerformanceProfile::kBalanced},
      {R"("maximum")", PerformanceProfile::kMaximum},
      {R"("turbo")", PerformanceProfile::kMaximum},
      {R"({"turbo":null})", PerformanceProfile::kMaximum},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(json::from_str<PerformanceProfile>(text), expected) << text;
  }
  EXPECT_EQ(debug_name(PerformanceProfile::kMaximum), "Maximum");
  EXPECT_EQ(profile_index(PerformanceProfile::kBalanced), 1u);
}

TEST(PerformanceProfileTest, OtherTextsFailWithTheAcceptedList) {
  // Matching is case-sensitive, so the capitalised form of an accepted name is refused like an
  // unknown word.
  for (const char* text : {R"("Balanced")", R"("fast")"}) {
    auto read = json::from_str<PerformanceProfile>(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_NE(read.error().message().find(
                  "expected one of `eco`, `efficient`, `balanced`, `maximum`, `turbo`"),
              std::string::npos)
        << read.error().message();
  }
}

TEST(PerformanceProfileTest, OptionalProfileIsAbsentForNullOrMissing) {
  struct Holder {
    std::optional<PerformanceProfile> profile;
  };
  // Reads through a record because absence is a property of the field: a missing key and an
  // explicit null both end as nullopt.
  auto read = [](std::string_view text) {
    return json::read_record<Holder>(text, "Holder", [](json::ObjectReader& r, Holder& h) {
      r.optional("performanceProfile", h.profile);
    });
  };
  EXPECT_EQ(read(R"({})")->profile, std::nullopt);
  EXPECT_EQ(read(R"({"performanceProfile":null})")->profile, std::nullopt);
  EXPECT_EQ(read(R"({"performanceProfile":"eco"})")->profile, PerformanceProfile::kEfficient);
}

}  // namespace
}  // namespace zarvo::ai
