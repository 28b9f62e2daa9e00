// The notice record and the two error classifiers as the engine's callers
// rely on them: one table of texts, both answers per text.
#include <gtest/gtest.h>

#include "llm/chat_compat.h"
#include "records/user_notice.h"

namespace zarvo::engine {
namespace {

using records::is_skippable_media_error;
using records::UserNotice;
using records::UserNoticeKind;
using llm::is_chat_model_compatibility_error;

TEST(ErrorClassifiers, AnswerTable) {
  struct Case {
    const char* text;
    bool skippable;
    bool incompatible;
  };
  const Case cases[] = {
      {"", false, false},
      // Each media phrase on its own, in several letter cases.
      {"Invalid data found when processing input", true, false},
      {"COULD NOT FIND CODEC PARAMETERS for stream 0", true, false},
      {"moov atom not found", true, false},
      {"MOOV ATOM NOT FOUND", true, false},
      {"Error while decoding stream #0:0", true, false},
      {"unexpected End Of File", true, false},
      {"No such file or directory (os error 2)", true, false},
      {"Permission denied", true, false},
      {"Stale file handle", true, false},
      {"Input/output error", true, false},
      {"read failed: I/O error", true, false},
      // "unsupported" alone is enough for media, not for chat.
      {"Unsupported pixel format", true, false},
      {"unsupported codec hevc", true, true},
      {"Codec is UNSUPPORTED here", true, true},
      // Worker time-outs count only while probing or opening.
      {"media worker timeout after 30s while probing", true, false},
      {"Worker Timeout After 30s: Probing Media", true, false},
      {"worker timeout after 30s opening media path /x", true, false},
      {"worker timeout after 30s during thumbnails", false, false},
      {"while probing the file", false, false},
      // A phrase split by another word does not match.
      {"stale old file handle", false, false},
      {"stale file old handle", false, false},
      {"moov atom was not found", false, false},
      // Only A-Z fold: a non-ASCII capital keeps the phrase from matching.
      {"UNSUPP\xC3\x96RTED", false, false},
      {"Perm\xC4\xB0ssion denied", false, false},
      // The chat list.
      {"llama_model_load: error loading model: unknown model architecture: 'qwen9'", false, true},
      {"Unsupported architecture gemma9", true, true},
      {"unsupported feature: sliding window", true, true},
      {"UNSUPPORTED MODEL", true, true},
      {"chat translation model unsupported", true, true},
      {"network share may be disconnected", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_skippable_media_error(c.text), c.skippable) << c.text;
    EXPECT_EQ(is_chat_model_compatibility_error(c.text), c.incompatible) << c.text;
  }
}

TEST(UserNoticeJson, CountZeroIsWrittenAndAbsentCountLeftOut) {
  struct Case {
    UserNotice notice;
    const char* json;
  };
  const Case cases[] = {
      {{UserNoticeKind::kWarning, "notices.ingestion.skipped_file_title", "notices.ingestion.skipped_file_message", 1},
       R"({"kind":"warning","title":"notices.ingestion.skipped_file_title",)"
       R"("message":"notices.ingestion.skipped_file_message","count":1})"},
      {{UserNoticeKind::kInfo, "t", "m", 0}, R"({"kind":"info","title":"t","message":"m","count":0})"},
      {{UserNoticeKind::kError, "t", "m", std::nullopt}, R"({"kind":"error","title":"t","message":"m"})"},
  };
  for (const Case& c : cases) {
    const auto value = records::to_json_value(c.notice);
    EXPECT_EQ(value.dump(), c.json);
    EXPECT_EQ(value.size(), c.notice.count ? 4u : 3u);
  }
}

}  // namespace
}  // namespace zarvo::engine
