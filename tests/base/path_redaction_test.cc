#include <utility>

#include <gtest/gtest.h>

#include "base/path_redaction.h"

namespace zarvo::base {
namespace {

TEST(PathRedactionTest, Redaction) {
  const std::pair<const char*, const char*> cases[] = {
      {"failed to open /Users/me/a.mov: denied", "failed to open <redacted-path>: denied"},
      {"/tmp/x at start", "<redacted-path> at start"},
      {"file=/tmp/x", "file=/tmp/x"},
      {"abc/def", "abc/def"},
      {R"(open ("C:\Media\clip.mov") failed)", R"(open ("<redacted-path>") failed)"},
      {R"(share \\nas\media\a.mov, retry)", "share <redacted-path>, retry"},
      {"two '/a/b' and [/c;d]", "two '<redacted-path>' and [<redacted-path>;d]"},
      {"tab\t/var/log/x\nnext /y", "tab\t<redacted-path>\nnext <redacted-path>"},
      {"C:\\at\\start", "<redacted-path>"},
      {"no paths here", "no paths here"},
      {"caf\xC3\xA9 /\xC3\xA9t\xC3\xA9/x", "caf\xC3\xA9 <redacted-path>"},
      // Unicode white space delimits (U+3000) and ends (U+00A0) a path.
      {"at\xE3\x80\x80/srv/a\xC2\xA0" "b", "at\xE3\x80\x80<redacted-path>\xC2\xA0" "b"},
      // The slash, drive or backslashes alone are not a path.
      {"/ C:\\ \\\\ x", "/ C:\\ \\\\ x"},
      {"/a /b", "<redacted-path> <redacted-path>"},
      {"/a,/b", "<redacted-path>,/b"},
      {"x\n/etc/y", "x\n<redacted-path>"},
      // Passes run in order: a UNC path inside a Unix match is gone already.
      {"(/a\\\\b) [\\\\srv\\s] 'c:\\t'", "(<redacted-path>) [<redacted-path>] '<redacted-path>'"},
      {"\xFF /a", "\xFF <redacted-path>"},
  };
  for (const auto& [text, redacted] : cases) EXPECT_EQ(redact_sensitive_paths(text), redacted) << text;
}

}  // namespace
}  // namespace zarvo::base
