// The stages of a tokenizer file, each built from its JSON value: normalizers,
// pre-tokenizers, models, post-processors and decoders. All are immutable once
// built and safe to run from many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/tokenizer/json_node.h"
#include "ai/tokenizer/normalized.h"
#include "ai/tokenizer/tokenizer.h"
#include "base/result.h"

namespace zarvo::ai::tokenizer {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TokenMap = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual Status normalize(NormalizedString& text) const = 0;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Splits or rewrites the pieces that are still plain text (added_id < 0).
  virtual Status pre_tokenize(std::vector<Piece>& pieces) const = 0;
};

// A token found by the model in one piece: its id and byte range in the piece.
struct ModelToken {
  std::uint32_t id;
  std::uint32_t start;
  std::uint32_t end;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual Status tokenize(std::string_view piece, std::vector<ModelToken>& out) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  // Null when `id` is outside the vocabulary.
  virtual const std::string* id_to_token(std::uint32_t id) const = 0;
  virtual const TokenMap& vocab() const = 0;
  // One past the largest id.
  virtual std::size_t size() const = 0;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // How many tokens process() adds to a single sequence.
  virtual std::size_t added_tokens() const = 0;
  // Adds special tokens (when asked) and fixes offsets; fills type ids and
  // the special-tokens mask. `original` is the text the offsets point into.
  virtual void process(Encoding& encoding, std::vector<std::string_view>& tokens, std::string_view original,
                       bool add_special_tokens) const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Rewrites the token texts; the tokenizer joins what is left.
  virtual Status decode_chain(std::vector<std::string>& tokens) const = 0;
  // As decode_chain, for the tokens of a slice of a longer stream: only the
  // byte-level decoder differs (see Tokenizer::decode_slice).
  virtual Status decode_slice_chain(std::vector<std::string>& tokens) const { return decode_chain(tokens); }
};

Result<std::unique_ptr<Normalizer>> make_normalizer(const Node& node, int depth = 0);
Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const Node& node, int depth = 0);
Result<std::unique_ptr<Model>> make_model(const Node& node);
// `vocab_size`: one past the largest id of the file (model and added tokens).
Result<std::unique_ptr<PostProcessor>> make_post_processor(const Node& node, std::size_t vocab_size,
                                                           int depth = 0);
Result<std::unique_ptr<Decoder>> make_decoder(const Node& node, int depth = 0);

// ASCII punctuation or a character of a Unicode punctuation category.
bool is_bert_punctuation(char32_t c);

// The byte of a byte-level alphabet character (bytes stand in as printable
// characters), or -1 when `c` is not one.
int char_to_byte(char32_t c);

}  // namespace zarvo::ai::tokenizer
