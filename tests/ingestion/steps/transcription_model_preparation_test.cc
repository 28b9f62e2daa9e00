// Choosing, provisioning and configuring the Whisper model of a video.
#include "ingestion/steps/transcription_model_preparation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "steps_media_fixtures.h"
#include "support/scratch_library.h"

namespace zarvo::ingestion::steps {
namespace {

using model_store::ModelSelectionReason;
using testing::FakeModelStore;
using testing::ScriptedEngine;
using testing::resolution;

// Holds the fakes and records what the resolver was asked. The callback returned by services()
// captures this object, so a Prep must stay in place and outlive the services. It reads answer
// when called, which lets a test change the answer beforehand.
struct Prep {
  std::shared_ptr<FakeModelStore> store = std::make_shared<FakeModelStore>();
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  Result<model_store::ModelResolution> answer = resolution("whisper-small", {"whisper-tiny"});
  std::optional<std::string> seen_preferred;
  std::optional<std::string> seen_language;

  TranscriptionModelServices services() {
    return TranscriptionModelServices{
        [this](std::optional<std::string_view> preferred, std::optional<std::string_view> language) {
          // The views are copied into strings because they need not outlive the call. An absent
          // argument leaves the field unset, so nullopt means that the hint was not passed.
          if (preferred) seen_preferred = std::string(*preferred);
          if (language) seen_language = std::string(*language);
          return answer;
        },
        store, engine};
  }
};

TEST(PrepareTranscriptionModel, ProvisionedModelIsConfiguredInItsFolder) {
  Prep prep;
  // The store can provide this id by download, so the fallback "whisper-tiny" from the default
  // answer is not needed.
  prep.store->downloadable["whisper-small"] = "/models/whisper-small/model.safetensors";
  auto prepared = prepare_transcription_model(prep.services(), {std::string("whisper-small"), std::string("fr")});
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_EQ(prepared->model_id, "whisper-small");
  EXPECT_FALSE(prepared->used_alternate_source);
  EXPECT_EQ(prep.seen_preferred, "whisper-small");
  EXPECT_EQ(prep.seen_language, "fr");
  EXPECT_EQ(prep.engine->configured_model_id, "whisper-small");
  // No note is handed to the engine when the resolved model itself is used; the fallback test
  // below expects one.
  EXPECT_EQ(prep.engine->configured_note, std::nullopt);
  EXPECT_EQ(prep.engine->configured_reason, ModelSelectionReason::kProfile);
}

TEST(PrepareTranscriptionModel, LocalFallbackUnlessTheUserChoseTheModel) {
  Prep prep;
  // Nothing is downloadable here, so provisioning "whisper-small" fails and the list is searched
  // in order: the resolved id is passed over, "whisper-base" is not found, "whisper-tiny" is.
  prep.answer = resolution("whisper-small", {"whisper-small", "whisper-base", "whisper-tiny"});
  prep.store->local["whisper-tiny"] = "/models/whisper-tiny/model.safetensors";
  auto prepared = prepare_transcription_model(prep.services(), {});
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_EQ(prepared->model_id, "whisper-tiny");
  EXPECT_TRUE(prepared->used_alternate_source);
  EXPECT_EQ(prep.engine->configured_note, "transcription_local_fallback");
  EXPECT_EQ(prep.store->local_lookups, (std::vector<std::string>{"whisper-base", "whisper-tiny"}))
      << "the resolved id in the fallback list is skipped";

  Prep user;
  // Same failure and same local copy as above, but the user picked the model, so another one must
  // not silently take its place.
  user.answer = resolution("whisper-small", {"whisper-tiny"}, ModelSelectionReason::kUserOverride);
  user.store->local["whisper-tiny"] = "/models/whisper-tiny/model.safetensors";
  auto refused = prepare_transcription_model(user.services(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(wrap_transcription_model_error(refused.error().message()),
            "Whisper model unavailable after provisioning attempt: download failed: Failed to provision Whisper "
            "model: Model whisper-small is not downloaded and auto-download is disabled.");
  // The refusal comes before any search: the fallback is not even looked up.
  EXPECT_TRUE(user.store->local_lookups.empty());
}

// The wrapper sees only a message and picks its middle part from that text: "load path failed" for
// a configuration failure, "download failed" for the other texts here. Rewording the inner message
// can therefore change the outer one.
TEST(PrepareTranscriptionModel, NestedErrorTexts) {
  {
    Prep prep;
    prep.answer = std::unexpected(Error("catalog broken"));
    auto r = prepare_transcription_model(prep.services(), {});
    EXPECT_EQ(wrap_transcription_model_error(r.error().message()),
              "Whisper model unavailable after provisioning attempt: download failed: Failed to resolve "
              "transcription model: catalog broken");
  }
  {
    Prep prep;
    // Resolution succeeds but names no model, which is reported as an error of its own.
    model_store::ModelResolution no_id;
    prep.answer = no_id;
    auto r = prepare_transcription_model(prep.services(), {});
    EXPECT_EQ(wrap_transcription_model_error(r.error().message()),
              "Whisper model unavailable after provisioning attempt: download failed: Resolved transcription model "
              "is missing a model_id and cannot be provisioned");
  }
  {
    Prep prep;
    // Provisioning has to succeed here, or the configuration error set below would not be reached.
    prep.store->downloadable["whisper-small"] = "/models/whisper-small";
    prep.engine->configure_error = "bad folder";
    auto r = prepare_transcription_model(prep.services(), {});
    EXPECT_EQ(wrap_transcription_model_error(r.error().message()),
              "Whisper model unavailable after provisioning attempt: load path failed: Failed to configure Whisper "
              "model 'whisper-small': bad folder");
  }
  // A text that only starts like a configuration failure but is too short.
  EXPECT_EQ(wrap_transcription_model_error("Failed to configure Whisper mode"),
            "Whisper model unavailable after provisioning attempt: download failed: Failed to configure Whisper mode");
}

TEST(ReadTranscriptionModelHints, ColumnsOrNothing) {
  zarvo::testing::ScratchLibrary db("zarvo-steps-hints");
  db.add_video("v1");
  // Only v1 gets values; v2 stays as add_video left it and must yield unset hints, not empty
  // strings.
  db.run("UPDATE videos SET preferred_model = 'whisper-base', language = 'ja' WHERE id = 'v1'");
  db.add_video("v2");
  auto hints = read_transcription_model_hints(db.pool(), "v1");
  EXPECT_EQ(hints.preferred_model_id, "whisper-base");
  EXPECT_EQ(hints.language, "ja");
  auto none = read_transcription_model_hints(db.pool(), "v2");
  EXPECT_EQ(none.preferred_model_id, std::nullopt);
  EXPECT_EQ(none.language, std::nullopt);
  // Without a pool the hints are simply empty. The function returns no error, so a caller cannot
  // tell this from unset columns.
  auto missing = read_transcription_model_hints(std::nullopt, "v1");
  EXPECT_EQ(missing.preferred_model_id, std::nullopt);
}

}  // namespace
}  // namespace zarvo::ingestion::steps
