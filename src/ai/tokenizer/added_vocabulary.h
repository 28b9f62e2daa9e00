// Added tokens: texts given their own ids that are cut out of the input before
// the model sees it, matched on the raw text or, when marked `normalized`, on
// the normalized text.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/tokenizer/components.h"

namespace zarvo::ai::tokenizer {

struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
  bool special = false;
};

// Finds added tokens in text: leftmost match first, the longest at a position.
class AddedTokenMatcher {
 public:
  // `pattern` is the text matched for `token`; the first token given a pattern keeps it.
  void add(std::string pattern, const AddedToken* token);
  bool empty() const { return by_text_.empty(); }

  // Splits every plain piece around the tokens found in it.
  void split(std::vector<Piece>& pieces) const;

 private:
  struct Match {
    std::size_t begin;
    std::size_t end;
    const AddedToken* token;
  };
  std::vector<Match> find(std::string_view text) const;

  std::unordered_map<std::string, const AddedToken*, StringHash, std::equal_to<>> by_text_;
  std::vector<std::size_t> lengths_;  // distinct pattern lengths, longest first
  std::bitset<256> first_bytes_;
};

class AddedVocabulary {
 public:
  // Reads the file's `added_tokens`; normalized tokens are matched in their
  // normalized form.
  static Result<AddedVocabulary> from_json(const Node& node, const Normalizer* normalizer);

  AddedVocabulary() = default;
  // Moving keeps the tokens' storage, so the matchers' pointers stay valid.
  AddedVocabulary(AddedVocabulary&&) = default;
  AddedVocabulary& operator=(AddedVocabulary&&) = default;
  AddedVocabulary(const AddedVocabulary&) = delete;
  AddedVocabulary& operator=(const AddedVocabulary&) = delete;

  const std::vector<AddedToken>& tokens() const { return tokens_; }
  const AddedToken* by_id(std::uint32_t id) const;
  const AddedToken* by_content(std::string_view content) const;

  const AddedTokenMatcher& raw_matcher() const { return raw_; }
  const AddedTokenMatcher& normalized_matcher() const { return normalized_; }

 private:
  std::vector<AddedToken> tokens_;
  std::unordered_map<std::uint32_t, std::size_t> by_id_;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> by_content_;
  AddedTokenMatcher raw_;
  AddedTokenMatcher normalized_;
};

}  // namespace zarvo::ai::tokenizer
