// Model selection on the built-in catalog and on a scratch library database:
// ranking, overrides, the transcription policy, the defaults generation
// bootstrap and the chat fallback.
#include "base/json/reader.h"
#include "model_store/model_defaults.h"
#include "model_store/model_resolver.h"
#include "model_store/semver.h"
#include "test_support.h"

namespace zarvo::model_store::testing {
namespace {

using PP = PerformanceProfile;
using Ids = std::vector<std::string>;

// Keeps the order and length of the input. A record without an id shows up as "?", so it fails a
// list comparison instead of vanishing from it.
Ids ids_of(const std::vector<ai::ModelConfig>& records) {
  Ids out;
  for (const auto& r : records) out.push_back(r.id.value_or("?"));
  return out;
}

// Fixed callbacks take the place of the real profile, memory and switch readings, so a result does
// not depend on the machine running the test. The captures are by value because the callbacks
// outlive this call. The default of 16 GB lies above the RAM cap: balanced transcription gives
// whisper-large-v3-turbo at 16 GB but whisper-small at 8 GB.
ResolverInputs inputs(PP profile, std::uint64_t ram_gb = 16, bool switch_on = true) {
  ResolverInputs in;
  in.profile = [profile] { return profile; };
  in.ram_gb = [ram_gb] { return ram_gb; };
  in.feature_flags = [switch_on] {
    ai::FeatureFlags flags;
    flags.task_model_selection_v1 = switch_on;
    return flags;
  };
  return in;
}

// Comparing the JSON spelling instead of the enum value also pins the text that callers would see.
std::string reason(const ModelResolution& r) { return std::string(json_text(r.selection_reason)); }

// The whole order matters, not just the first entry, because the fallback list of a resolution is
// this ranking with the chosen model taken out.
TEST(Ranking, TranscriptionCandidatesPerProfile) {
  const auto catalog = ai::ModelConfig::default_models();
  const std::vector<std::pair<PP, Ids>> cases = {
      {PP::kEfficient,
       {"whisper-tiny", "whisper-base", "whisper-small", "whisper-large-v3-turbo", "whisper-large-v3"}},
      {PP::kBalanced,
       {"whisper-large-v3-turbo", "whisper-small", "whisper-base", "whisper-tiny", "whisper-large-v3"}},
      {PP::kMaximum,
       {"whisper-large-v3-turbo", "whisper-small", "whisper-large-v3", "whisper-base", "whisper-tiny"}},
  };
  for (const auto& [profile, expected] : cases) {
    EXPECT_EQ(ids_of(ranked_candidates_for_task(TaskType::kTranscription, profile, catalog)), expected);
  }
  // A repeated id counts once and an id outside the catalog is dropped. The low-memory vision
  // model is not listed here, yet it is expected after the listed one, so the ranking also appends
  // the task's remaining models.
  const std::string_view listed[] = {"qwen2-vl-2b", "qwen2-vl-2b", "not-in-catalog"};
  EXPECT_EQ(ids_of(ranked_candidates_from_model_ids(TaskType::kVision, listed, PP::kBalanced, catalog)),
            (Ids{"qwen2-vl-2b", "qwen2-vl-2b-lowmem"}));
  // The second candidate is chosen on purpose. The first must then lead the fallbacks, which shows
  // that the chosen model is removed by identity and not by cutting off the front of the list.
  const auto candidates = ranked_candidates_for_task(TaskType::kChat, PP::kBalanced, catalog);
  auto resolution = build_resolution(candidates[1], ModelSelectionReason::kProfile, candidates);
  EXPECT_EQ(resolution.fallback_model_ids,
            (Ids{"qwen3.5-4b-instruct", "qwen3-4b-instruct", "qwen2.5-3b-instruct"}));
  EXPECT_EQ(resolution.chosen_model_id, "qwen3.5-2b-instruct");
}

// With no app handle there is no library to read, so only the profile and the explicit id can
// decide.
TEST(Resolver, WithoutHandleByProfileAndOverrides) {
  struct Case {
    TaskType task;
    PP profile;
    std::optional<std::string_view> explicit_id;
    std::string chosen;
    std::string why;
    Ids fallbacks;
  };
  // An explicit id must belong to the task: whisper-small for chat is passed over, and the reason
  // stays "profile". The valid qwen2.5-3b-instruct moves from last place to chosen, and the other
  // three keep their ranking order. Tasks with a single suitable model have an empty fallback
  // list, which is not an error.
  const std::vector<Case> cases = {
      {TaskType::kVision, PP::kEfficient, {}, "qwen2-vl-2b-lowmem", "profile", {"qwen2-vl-2b"}},
      {TaskType::kVision, PP::kMaximum, {}, "qwen2-vl-2b", "profile", {"qwen2-vl-2b-lowmem"}},
      {TaskType::kChat, PP::kBalanced, {}, "qwen3.5-4b-instruct", "profile",
       {"qwen3.5-2b-instruct", "qwen3-4b-instruct", "qwen2.5-3b-instruct"}},
      {TaskType::kChat, PP::kEfficient, {}, "qwen3.5-2b-instruct", "profile",
       {"qwen3.5-4b-instruct", "qwen3-4b-instruct", "qwen2.5-3b-instruct"}},
      {TaskType::kChat, PP::kBalanced, "whisper-small", "qwen3.5-4b-instruct", "profile",
       {"qwen3.5-2b-instruct", "qwen3-4b-instruct", "qwen2.5-3b-instruct"}},
      {TaskType::kChat, PP::kBalanced, "qwen2.5-3b-instruct", "qwen2.5-3b-instruct", "user_override",
       {"qwen3.5-4b-instruct", "qwen3.5-2b-instruct", "qwen3-4b-instruct"}},
      {TaskType::kEmbedding, PP::kBalanced, {}, "minilm-l6-v2", "profile", {}},
      {TaskType::kSiglip, PP::kBalanced, {}, "siglip2-base-256", "profile", {}},
      {TaskType::kAudioSearch, PP::kBalanced, {}, "clap-larger-general", "profile", {}},
      {TaskType::kFaceRecognition, PP::kBalanced, {}, "sface", "profile", {}},
      {TaskType::kTranscription, PP::kBalanced, {}, "whisper-large-v3-turbo", "profile",
       {"whisper-small", "whisper-base", "whisper-tiny", "whisper-large-v3"}},
  };
  for (const Case& c : cases) {
    ModelResolver resolver(std::nullopt, inputs(c.profile));
    auto r = resolver.resolve_model(c.task, c.explicit_id, std::nullopt, std::nullopt);
    // The message is evaluated only when the assertion fails, so error() is never called on a
    // result that holds a value. The assertion also guards the dereferences below.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->chosen_model_id, c.chosen) << text_of(c.task);
    EXPECT_EQ(reason(*r), c.why) << text_of(c.task);
    EXPECT_EQ(r->fallback_model_ids, c.fallbacks) << text_of(c.task);
  }
  // Only success and the reason are pinned for face detection; the chosen id is left open.
  auto face = ModelResolver(std::nullopt, inputs(PP::kBalanced))
                  .resolve_model(TaskType::kFaceDetection, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(face);
  EXPECT_EQ(face->selection_reason, ModelSelectionReason::kProfile);
}

// The switch must be checked before any bootstrap work. If the order were reversed, the defaults
// generation would be written to the library even though the call fails.
TEST(Resolver, FeatureSwitchOffTouchesNothing) {
  RecordedLibrary library;
  ModelResolver resolver(library.app(), inputs(PP::kBalanced, 16, false));
  auto r = resolver.resolve_model(TaskType::kAudioSearch, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  // The task name is part of the error text, after the colon.
  EXPECT_EQ(r.error().message(), "task_model_selection_v1_disabled:AudioSearch");
  // Labels cover writes sent through the recorded writer, and the stored row is then checked on
  // its own. Reads leave no trace in either.
  EXPECT_TRUE(library.labels().empty());
  EXPECT_EQ(library.get("model_defaults_generation"), std::nullopt);
}

// One resolver serves every step while the stored row changes under it, so preferences have to be
// read afresh on each call. A value kept from the first call would fail the later steps.
TEST(Resolver, PreferencesFromTheLibrary) {
  RecordedLibrary library;
  ModelResolver resolver(library.app(), inputs(PP::kBalanced));
  // EXPECT is used because ASSERT returns without a value and cannot compile in a lambda that
  // returns one. On failure an empty resolution goes back, and the caller's comparisons then fail
  // as well.
  auto chat = [&] {
    auto r = resolver.resolve_model(TaskType::kChat, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ModelResolution{};
  };
  library.set("task_model_preferences", R"({"preferences": {"Chat": "qwen3-4b-instruct"}})");
  auto preferred = chat();
  EXPECT_EQ(preferred.chosen_model_id, "qwen3-4b-instruct");
  EXPECT_EQ(reason(preferred), "user_override");
  EXPECT_EQ(preferred.fallback_model_ids,
            (Ids{"qwen3.5-4b-instruct", "qwen3.5-2b-instruct", "qwen2.5-3b-instruct"}));
  // Explicit id beats the preference.
  auto explicit_id =
      resolver.resolve_model(TaskType::kChat, "qwen2.5-3b-instruct", std::nullopt, std::nullopt);
  ASSERT_TRUE(explicit_id);
  EXPECT_EQ(explicit_id->chosen_model_id, "qwen2.5-3b-instruct");
  // The array form is read as well.
  library.set("task_model_preferences", R"([{"Chat": "qwen3-4b-instruct"}])");
  EXPECT_EQ(chat().chosen_model_id, "qwen3-4b-instruct");
  // One unreadable key discards all; an unknown id is passed over.
  for (const char* value : {R"({"preferences": {"chat": "qwen3-4b-instruct"}})",
                            R"({"preferences": {"Chat": "no-such-model"}})",
                            R"({"preferences": {"Chat": 3}})", "garbage"}) {
    library.set("task_model_preferences", value);
    // The helper expects success, so unusable stored text must lead to the profile's choice and
    // never to an error.
    auto r = chat();
    EXPECT_EQ(r.chosen_model_id, "qwen3.5-4b-instruct") << value;
    EXPECT_EQ(reason(r), "profile") << value;
  }
}

// Calls the policy function directly, without a resolver or library, so each input can be varied
// alone.
TEST(Transcription, ChoiceTable) {
  const auto catalog = ai::ModelConfig::default_models();
  struct Case {
    TranscriptionChoiceInputs in;
    std::string chosen;
    std::string why;
  };
  // The change runs after the 16 GB default is set, so a case may override it, and each case names
  // only what differs.
  auto with = [](auto f) {
    TranscriptionChoiceInputs in;
    in.ram_gb = 16;
    f(in);
    return in;
  };
  // The order of the checks shows in the results. A non-English language comes before both profile
  // and RAM: " DE " lifts the efficient profile from whisper-tiny to whisper-large-v3-turbo, and
  // "fr-ca" keeps that model even at 4 GB. English at 8 GB meets the cap and gets whisper-small,
  // unless a low-memory default names a catalog model. That id is matched with exact case, so
  // "WHISPER-BASE" has no effect, and its size is not limited: whisper-large-v3 is accepted.
  const std::vector<Case> cases = {
      {with([](auto& in) { in.profile = PP::kEfficient; }), "whisper-tiny", "profile"},
      {with([](auto& in) { in.language_tag = " DE "; in.profile = PP::kEfficient; }),
       "whisper-large-v3-turbo", "profile"},
      {with([](auto& in) { in.language_tag = "fr-ca"; in.ram_gb = 4; }), "whisper-large-v3-turbo",
       "profile"},
      {with([](auto& in) { in.ram_gb = 8; in.language_tag = "en-US"; }), "whisper-small", "ram_cap"},
      {with([](auto& in) { in.ram_gb = 8; in.low_memory_default_id = "whisper-base"; }),
       "whisper-base", "ram_cap"},
      {with([](auto& in) { in.ram_gb = 8; in.low_memory_default_id = "WHISPER-BASE"; }),
       "whisper-small", "ram_cap"},
      {with([](auto& in) { in.ram_gb = 8; in.low_memory_default_id = "whisper-large-v3"; }),
       "whisper-large-v3", "ram_cap"},
      {with([](auto& in) {
         // Both ids are set to show which one wins: preferred_model_id goes before
         // manual_model_id.
         in.manual = true;
         in.manual_model_id = "whisper-small";
         in.preferred_model_id = "whisper-base";
       }),
       "whisper-base", "user_override"},
      {with([](auto& in) { in.preferred_model_id = "qwen2-vl-2b"; }), "whisper-large-v3-turbo",
       "profile"},
      {with([](auto& in) { in.manual = true; in.manual_model_id = "whisper-tiny"; }),
       "whisper-tiny", "user_override"},
  };
  for (const Case& c : cases) {
    auto r = resolve_transcription_model(c.in, catalog);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->chosen_model_id, c.chosen);
    EXPECT_EQ(reason(*r), c.why) << c.chosen;
  }
  // For a non-English language the fallbacks are not the plain profile ranking: whisper-tiny is
  // left out and whisper-large-v3 comes first.
  auto non_english = resolve_transcription_model(with([](auto& in) { in.language_tag = "de"; }), catalog);
  EXPECT_EQ(non_english->fallback_model_ids, (Ids{"whisper-large-v3", "whisper-small", "whisper-base"}));

  // Manual mode never falls back to the profile silently. A missing id and an unknown id are
  // separate errors, and the second carries the id. Outside manual mode, an unusable preferred id
  // is simply passed over, as in the table above.
  auto missing = resolve_transcription_model(with([](auto& in) { in.manual = true; }), catalog);
  EXPECT_EQ(missing.error().message(), "manual_transcription_policy_missing_preference");
  auto unknown = resolve_transcription_model(
      with([](auto& in) { in.manual = true; in.manual_model_id = "whisper-huge"; }), catalog);
  EXPECT_EQ(unknown.error().message(), "manual_transcription_model_unavailable:whisper-huge");
  auto none = resolve_transcription_model(with([](auto&) {}), std::vector<ai::ModelConfig>{});
  EXPECT_EQ(none.error().message(), "No transcription models are configured");

  // Tags are trimmed and compared without regard to case, and a region may follow "-" or "_". No
  // tag and "auto" count as not explicit. Anything else that is not a form of English counts as
  // non-English, even a meaningless "x".
  for (const auto& [tag, expected] : std::vector<std::pair<std::optional<std::string_view>, bool>>{
           {std::nullopt, false}, {"", false}, {"en", false}, {" ENG ", false}, {"English", false},
           {"auto", false}, {"en-GB", false}, {"en_us", false}, {"de", true}, {"zh", true},
           {"x", true}, {"fr-ca", true}}) {
    EXPECT_EQ(is_explicit_non_english(tag), expected) << tag.value_or("<none>");
  }
}

// Checks the policy decision as a pure function first, then the same rules through a resolver that
// reads and writes a library.
TEST(Transcription, PolicyBootstrapOnTheLibrary) {
  TaskModelPreferences with_pref;
  with_pref.preferences[TaskType::kTranscription] = "whisper-base";
  const TaskModelPreferences none;
  struct Case {
    std::optional<std::string> stored;
    bool preference;
    TranscriptionModelPolicy policy;
    // Whether the decided policy has to be saved.
    bool write;
  };
  // A recognised value is used as it is, after trimming and case folding, and is not rewritten:
  // "MANUAL " stays in the row. For an unknown word such as "sometimes" the preference decides,
  // and the result replaces the word. With nothing stored, a preference gives manual and a write,
  // while no preference gives auto and leaves the row absent.
  const std::vector<Case> cases = {
      {"MANUAL ", false, TranscriptionModelPolicy::kManual, false},
      {"auto", true, TranscriptionModelPolicy::kAuto, false},
      {"sometimes", true, TranscriptionModelPolicy::kManual, true},
      {"", false, TranscriptionModelPolicy::kAuto, true},
      {std::nullopt, false, TranscriptionModelPolicy::kAuto, false},
      {std::nullopt, true, TranscriptionModelPolicy::kManual, true},
  };
  for (const Case& c : cases) {
    auto d = resolve_transcription_model_policy(c.stored, c.preference ? with_pref : none);
    EXPECT_EQ(d.policy, c.policy) << c.stored.value_or("<none>");
    EXPECT_EQ(d.write_back, c.write) << c.stored.value_or("<none>");
  }

  RecordedLibrary library;
  // 8 GB brings the RAM cap into play. The steps below build on each other's stored rows, so their
  // order matters.
  ModelResolver resolver(library.app(), inputs(PP::kBalanced, 8));
  auto resolve = [&] {
    return resolver.resolve_model(TaskType::kTranscription, std::nullopt, std::nullopt, std::nullopt);
  };
  // No policy and no preference: auto with the RAM cap, nothing written.
  auto first = resolve();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->chosen_model_id, "whisper-small");
  EXPECT_EQ(library.get("transcription_model_policy"), std::nullopt);
  // A low-memory default with blanks around it.
  library.set("transcription_low_memory_default_model_id", " whisper-base ");
  EXPECT_EQ(resolve()->chosen_model_id, "whisper-base");
  // A preference while no policy is stored turns the policy to manual.
  library.set("task_model_preferences", R"({"preferences": {"Transcription": "whisper-tiny"}})");
  auto manual = resolve();
  ASSERT_TRUE(manual);
  // Manual mode also bypasses the low-memory default, which is still stored as whisper-base.
  EXPECT_EQ(manual->chosen_model_id, "whisper-tiny");
  EXPECT_EQ(reason(*manual), "user_override");
  // Read straight after resolving, so the write must be complete before resolve_model returns.
  EXPECT_EQ(library.get("transcription_model_policy"), "manual");
  const auto labels = library.labels();
  // The label is searched for, so other writes made by the same resolver do not disturb the check.
  EXPECT_NE(std::find(labels.begin(), labels.end(), "model_selection.bootstrap_transcription_policy"),
            labels.end());
  for (const auto& limit : library.limits()) EXPECT_EQ(limit, std::chrono::milliseconds(15000));
  // Stored "auto" ignores the preference.
  library.set("transcription_model_policy", "auto");
  // The result is whisper-base from the low-memory default, not whisper-tiny from the preference
  // that is still stored.
  EXPECT_EQ(resolve()->chosen_model_id, "whisper-base");
}

TEST(DefaultsGeneration, BootstrapOnTheLibrary) {
  struct Case {
    std::map<std::string, std::string> settings;
    bool video;
    ModelDefaultsGeneration expected;
    std::optional<std::string> label;  // the write, if any
  };
  // A readable generation is taken without a write. An unknown one is worked out again and
  // replaced. Otherwise a stored migration choice decides, under its own label. After that the
  // last seen version counts: 1.4.0 gives legacy, while 1.16.2 gives the new generation even with
  // a video present. Without a version, a video or an unrelated setting marks a library already in
  // use and gives legacy; a library with neither gets the new generation.
  const std::vector<Case> cases = {
      {{{"model_defaults_generation", " QWEN_SMALL_V2 "}}, true, ModelDefaultsGeneration::kQwenSmallV2,
       std::nullopt},
      {{{"model_defaults_generation", "qwen_large_v9"}}, false, ModelDefaultsGeneration::kQwenSmallV2,
       "model_selection.bootstrap_generation"},
      {{{"model_defaults_migration_v1_choice", "Keep_Current"}}, false,
       ModelDefaultsGeneration::kLegacyV1, "model_selection.bootstrap_generation_from_choice"},
      {{}, false, ModelDefaultsGeneration::kQwenSmallV2, "model_selection.bootstrap_generation"},
      {{}, true, ModelDefaultsGeneration::kLegacyV1, "model_selection.bootstrap_generation"},
      {{{"app_last_seen_version", "1.4.0"}}, false, ModelDefaultsGeneration::kLegacyV1,
       "model_selection.bootstrap_generation"},
      {{{"app_last_seen_version", "1.16.2"}}, true, ModelDefaultsGeneration::kQwenSmallV2,
       "model_selection.bootstrap_generation"},
      {{{"some_other_setting", "x"}}, false, ModelDefaultsGeneration::kLegacyV1,
       "model_selection.bootstrap_generation"},
  };
  for (const Case& c : cases) {
    RecordedLibrary library;
    // Must run before the case's settings are stored. Rows left over from setup could count as
    // signs of an older library, as some_other_setting does, and would change the expected
    // generation.
    library.keep_only_excluded_keys();
    for (const auto& [k, v] : c.settings) library.set(k, v);
    if (c.video) {
      // Goes directly through the pool, past the recorded writer, so the labels compared below
      // come from the resolver alone.
      auto added = library.pool().execute(
          "INSERT INTO videos (id, file_path, file_name) VALUES ('v1', '/v.mp4', 'v.mp4')");
      ASSERT_TRUE(added) << added.error().message();
    }
    ModelResolver resolver(library.app(), inputs(PP::kBalanced));
    EXPECT_EQ(resolver.get_model_defaults_generation(), c.expected);
    if (c.label) {
      // Comparing the whole list proves there was exactly one write, not merely that this one took
      // place.
      EXPECT_EQ(library.labels(), (Ids{*c.label}));
      EXPECT_EQ(library.get("model_defaults_generation"), stored_text(c.expected));
    } else {
      EXPECT_TRUE(library.labels().empty());
    }
  }
  // Without a library there is nothing to inspect or save, and the new generation is the answer.
  EXPECT_EQ(ModelResolver(std::nullopt).get_model_defaults_generation(),
            ModelDefaultsGeneration::kQwenSmallV2);
}

TEST(DefaultsGeneration, VersionsAndUpgrades) {
  // The number is the expected sign of comparing the first version with the second. Numeric parts
  // compare as numbers, so beta.2 comes before beta.11 and 1.9.0 before 1.10.0. A numeric part
  // sorts below a word, and a pre-release below its release. Build metadata takes part as well:
  // +b1 sorts before +b2, although SemVer precedence ignores it.
  const std::vector<std::tuple<std::string, std::string, int>> order = {
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0", -1},
      {"1.9.0", "1.10.0", -1},              {"2.0.0", "2.0.0", 0},
      {"1.0.0+b1", "1.0.0+b2", -1},         {"1.5.0", "1.4.9", 1},
  };
  for (const auto& [a, b, sign] : order) {
    auto va = SemVersion::parse(a);
    auto vb = SemVersion::parse(b);
    ASSERT_TRUE(va && vb) << a << " " << b;
    const auto cmp = *va <=> *vb;
    // A comparison result can only be tested against literal zero, so it is turned into an int
    // that can be compared and printed.
    EXPECT_EQ(cmp < 0 ? -1 : (cmp > 0 ? 1 : 0), sign) << a << " vs " << b;
  }
  // Parsing is strict: exactly three numbers, no blanks, no "v" prefix, no leading zeros, also in
  // numeric pre-release parts, and no empty pre-release.
  for (const char* bad : {"1", "1.2", " 1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3"}) {
    EXPECT_FALSE(SemVersion::parse(bad)) << bad;
  }
  EXPECT_EQ(SemVersion::parse("1.5.0-beta.1+exp.sha")->to_string(), "1.5.0-beta.1+exp.sha");
  // The arguments are the last seen version, the current version and a flag. The flag settles the
  // answer when no version was seen; with equal versions it is ignored.
  EXPECT_TRUE(should_treat_as_upgrade("1.4.0", "1.5.0", false));
  EXPECT_FALSE(should_treat_as_upgrade("1.5.0", "1.5.0", true));
  EXPECT_TRUE(should_treat_as_upgrade("1.5.0-beta.1", "1.5.0", false));
  EXPECT_TRUE(should_treat_as_upgrade(std::nullopt, "1.5.0", true));
  EXPECT_FALSE(should_treat_as_upgrade(std::nullopt, "1.5.0", false));
  // Text that does not parse is still compared as text. "1" differs from "1.5.0" and counts as an
  // upgrade, while " 7 " and "7" are equal once trimmed and do not.
  EXPECT_TRUE(should_treat_as_upgrade("1", "1.5.0", false));
  EXPECT_FALSE(should_treat_as_upgrade(" 7 ", "7", false));
}

TEST(ChatFallback, Table) {
  struct Case {
    std::string preferred;
    Ids candidates;
    std::optional<std::string> expected;
  };
  // The first candidate is not simply taken: for qwen3.5-4b-instruct, qwen3-4b-instruct wins
  // although qwen3.5-2b-instruct stands before it. The preferred model is never its own fallback,
  // so a list holding only that model gives none. A different model is no guarantee either, since
  // qwen3-4b-instruct gets nothing from qwen2.5-3b-instruct.
  const std::vector<Case> cases = {
      {"qwen3.5-4b-instruct", {"qwen3.5-2b-instruct", "qwen3-4b-instruct", "qwen2.5-3b-instruct"},
       "qwen3-4b-instruct"},
      {"qwen3.5-4b-instruct", {"qwen3.5-4b-instruct", "qwen3.5-2b-instruct"}, "qwen3.5-2b-instruct"},
      {"qwen3-4b-instruct", {"qwen2.5-3b-instruct"}, std::nullopt},
      {"qwen3.5-2b-instruct", {}, std::nullopt},
      {"qwen3.5-2b-instruct", {"qwen3.5-2b-instruct"}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = resolve_chat_compatibility_fallback(c.preferred, c.candidates);
    if (!c.expected) {
      EXPECT_FALSE(got) << c.preferred;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, *c.expected);
    EXPECT_EQ(got->second, "chat_compatibility_fallback");
  }
}

TEST(TaskType, JsonForms) {
  // Runs over the full task list, so a type added there is covered in both JSON forms.
  for (TaskType task : kAllTaskTypes) {
    auto plain = json::from_str<TaskType>(fmt::format("\"{}\"", text_of(task)));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, task);
    // Doubled braces are fmt's escape for single ones. The text is an object with the task name as
    // its key and null as its value.
    auto object = json::from_str<TaskType>(fmt::format("{{\"{}\": null}}", text_of(task)));
    ASSERT_TRUE(object) << object.error().message();
    EXPECT_EQ(*object, task);
  }
  // Names are case-sensitive: the lower-case form is refused, and the error quotes it.
  auto bad = json::from_str<TaskType>("\"vision\"");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("unknown variant `vision`"), std::string::npos);
  EXPECT_EQ(json_text(ModelSelectionReason::kRamCap), "ram_cap");
  EXPECT_EQ(json_text(ModelSelectionReason::kUserOverride), "user_override");
}

}  // namespace
}  // namespace zarvo::model_store::testing
