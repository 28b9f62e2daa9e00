// Oniguruma patterns from a tokenizer file. The pattern is outside input, so
// every search runs under a backtracking and stack limit and a pathological
// pattern fails with an error instead of hanging. A match that only runs out
// of stack because it spans a very long run of one class is looked for in a
// bounded window instead, so such a run comes out in bounded pieces.
//
// The character classes of a pattern (\p{..}, \s, \d, \w and their
// negations) are spelled out from ICU's Unicode data when it is compiled, so
// patterns, normalizers and pre-tokenizers agree on every character.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/tokenizer/json_node.h"
#include "base/result.h"

namespace zarvo::ai::tokenizer {

class Regex {
 public:
  // Ruby syntax over UTF-8, as the files' patterns are written.
  static Result<std::shared_ptr<const Regex>> compile(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Byte ranges of the successive non-overlapping matches in `text`
  // (`text` must be valid UTF-8). A pattern that can match the empty text
  // gives its empty matches too, except one where the previous match ended;
  // an empty `text` has none.
  Status find_all(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) const;

  const std::string& pattern() const { return pattern_; }

 private:
  Regex(void* regex, std::string pattern) : regex_(regex), pattern_(std::move(pattern)) {}

  void* regex_;  // OnigRegex; searching a compiled pattern is thread-safe
  std::string pattern_;
};

// The `pattern` of a Replace or Split value: a literal or a regex.
class Pattern {
 public:
  static Result<Pattern> from_json(const Node& node);
  static Pattern from_regex(std::shared_ptr<const Regex> regex) {
    Pattern p;
    p.regex_ = std::move(regex);
    return p;
  }
  Status find_all(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) const;

 private:
  std::string literal_;
  std::shared_ptr<const Regex> regex_;
};

}  // namespace zarvo::ai::tokenizer
