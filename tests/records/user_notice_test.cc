/*
 * Checks the JSON form of a user notice and the two text classifiers that sort error messages. The
 * notice is changed in place between dumps, so each expected string follows from the edits before
 * it. The classifiers are pinned by example strings, both matches and near misses.
 */
#include "records/user_notice.h"

#include <gtest/gtest.h>

namespace zarvo::records {
namespace {

TEST(UserNotice, JsonKeepsOrderAndLeavesOutAbsentCount) {
  UserNotice notice{UserNoticeKind::kWarning, "a_title", "a_message", 1};
  EXPECT_EQ(to_json_value(notice).dump(),
            R"({"kind":"warning","title":"a_title","message":"a_message","count":1})");
  // An empty count drops the key from the object instead of writing null.
  notice.count.reset();
  notice.kind = UserNoticeKind::kInfo;
  EXPECT_EQ(to_json_value(notice).dump(),
            R"({"kind":"info","title":"a_title","message":"a_message"})");
  // Zero is a present value, so "count":0 is written; testing the number for truth instead of the
  // optional would lose it.
  notice.count = 0;
  notice.kind = UserNoticeKind::kError;
  EXPECT_EQ(to_json_value(notice).dump(),
            R"({"kind":"error","title":"a_title","message":"a_message","count":0})");
}

TEST(UserNotice, SkippableMediaErrorTable) {
  struct Case {
    const char* text;
    bool skippable;
  };
  // Matching ignores ASCII case and finds phrases inside longer text. A worker timeout counts
  // while probing or opening the media path, but not during thumbnails.
  const Case cases[] = {
      {"", false},
      {"MOOV ATOM NOT FOUND", true},
      {"unsupported codec xyz", true},
      {"Unsupported", true},
      {"media worker timeout after 30s while probing", true},
      {"worker timeout after 30s while Opening Media Path", true},
      {"worker timeout after 30s during thumbnails", false},
      {"stale file old handle", false},
      {"No such file or directory (os error 2)", true},
      {"Input/Output Error", true},
      {"i/o error", true},
      {"Permission denied", true},
      {"end of file", true},
      {"UNSUPP\xC3\x96RTED", false},
      {"network share may be disconnected", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_skippable_media_error(c.text), c.skippable) << c.text;
}

TEST(UserNotice, CancellationErrorTable) {
  EXPECT_TRUE(is_cancellation_error("Canceled by user"));
  EXPECT_TRUE(is_cancellation_error("pipeline: CANCELED BY USER"));
  EXPECT_TRUE(is_cancellation_error("Job was canceled before import"));
  // The double-l spelling does not match.
  EXPECT_FALSE(is_cancellation_error("cancelled by user"));
  EXPECT_FALSE(is_cancellation_error(""));
}

}  // namespace
}  // namespace zarvo::records
