// Tokenizer: reads a `tokenizer.json` file (normalizer, pre-tokenizer, model,
// post-processor, decoder, added tokens, truncation and padding) and turns
// text into model input ids and ids back into text.
//
// A loaded tokenizer is immutable: copies share the same tables and any
// number of threads may encode and decode through one object at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zarvo::ai::tokenizer {

// Byte range [start, end) in the text given to encode(). Tokens that the
// post-processor or padding added have {0, 0}.
struct Offset {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Offset&, const Offset&) = default;
};

// One encoded text; all vectors have the same length.
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  // 1 for real tokens, 0 for padding.
  std::vector<std::uint32_t> attention_mask;
  // 1 for tokens added by the post-processor and for padding.
  std::vector<std::uint32_t> special_tokens_mask;
  std::vector<Offset> offsets;

  std::size_t size() const { return ids.size(); }
};

class Tokenizer {
 public:
  // Errors name the file and the JSON path of the offending value
  // ("model.merges[12]: unknown token `xy`").
  static Result<Tokenizer> from_file(const std::filesystem::path& path);
  static Result<Tokenizer> from_json(std::string_view json);

  // Normalizes, splits and tokenizes `text`; with `add_special_tokens` the
  // post-processor's tokens are added. The file's truncation and padding
  // always apply. Text that is not valid UTF-8 is an error.
  Result<Encoding> encode(std::string_view text, bool add_special_tokens) const;

  // The first `max_tokens` entries of encode(text, add_special_tokens),
  // tokenizing only as much of a long text as they need: growing prefixes
  // cut between words, until one yields more tokens than asked for.
  // `complete`: the encoding is the whole one (it has at most `max_tokens`
  // entries); otherwise the whole one is longer.
  struct Prefix {
    Encoding encoding;
    bool complete = true;
  };
  Result<Prefix> encode_prefix(std::string_view text, bool add_special_tokens, std::size_t max_tokens) const;

  // Token texts of `ids` joined by the file's decoder. Ids outside the
  // vocabulary are skipped; so are special added tokens when asked.
  Result<std::string> decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;
  // As decode, for ids that are a slice of a longer stream (a transcript's
  // segment, cut at timestamps): the bytes of a character that the slice's
  // start or end cuts through are dropped, where decode, as the files'
  // reference, shows them as U+FFFD.
  Result<std::string> decode_slice(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;

  // Added tokens first, then the model's vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;

  // Token text to id: the model's vocabulary, plus the added tokens when
  // `with_added_tokens` (an added token wins over a model entry of the same text).
  std::unordered_map<std::string, std::uint32_t> vocabulary(bool with_added_tokens = true) const;
  // One past the largest id: the model's, or an added token's beyond it.
  std::size_t vocab_size(bool with_added_tokens = true) const;

  // Whether `id` is an added token marked special.
  bool is_special(std::uint32_t id) const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  Result<std::string> decode_ids(std::span<const std::uint32_t> ids, bool skip_special_tokens, bool slice) const;

  std::shared_ptr<const Impl> impl_;
};

}  // namespace zarvo::ai::tokenizer
