#include "ai/tokenizer/tokenizer.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "ai/tokenizer/added_vocabulary.h"
#include "ai/tokenizer/components.h"
#include "base/json/reader.h"
#include "storage/file_io.h"

namespace zarvo::ai::tokenizer {

namespace {

enum class Direction { kRight, kLeft };

// Longest sequence a file may ask to pad or truncate to. The published files
// use a few thousand at most; a length near 2^32 would make the first
// encoding allocate gigabytes of padding.
constexpr std::uint64_t kMaxSequenceLength = 1u << 20;

// A text longer than this is encoded in growing prefixes by encode_prefix().
constexpr std::size_t kFirstPrefixBytes = 16 * 1024;
// Tokens ending this close to the cut of a prefix may still change with the
// text after it (a long piece's merges), so they are not taken from it.
constexpr std::size_t kPrefixMargin = 4 * 1024;

struct Truncation {
  std::size_t max_length = 0;
  Direction direction = Direction::kRight;
  bool only_second = false;
};

struct Padding {
  std::optional<std::size_t> fixed;  // absent: the sequence's own length
  Direction direction = Direction::kRight;
  std::size_t multiple_of = 0;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
};

Result<Direction> read_direction(const Node& node, std::string_view key) {
  auto n = node.get(key);
  if (!n) return Direction::kRight;
  ZARVO_ASSIGN_OR_RETURN(std::string s, n->as_string());
  if (s == "Right") return Direction::kRight;
  if (s == "Left") return Direction::kLeft;
  return n->error(fmt::format("unknown direction `{}`", s));
}

Result<std::optional<Truncation>> read_truncation(const Node& root) {
  auto node = root.get("truncation");
  if (!node) return std::optional<Truncation>();
  Truncation t;
  ZARVO_ASSIGN_OR_RETURN(Node max, node->require("max_length"));
  ZARVO_ASSIGN_OR_RETURN(std::uint64_t max_length, max.as_uint(kMaxSequenceLength));
  t.max_length = max_length;
  ZARVO_ASSIGN_OR_RETURN(t.direction, read_direction(*node, "direction"));
  ZARVO_ASSIGN_OR_RETURN(std::string strategy, node->string_or("strategy", "LongestFirst"));
  if (strategy == "OnlySecond") t.only_second = true;
  else if (strategy != "LongestFirst" && strategy != "OnlyFirst")
    return node->error(fmt::format("unknown truncation strategy `{}`", strategy));
  return std::optional<Truncation>(t);
}

Result<std::optional<Padding>> read_padding(const Node& root) {
  auto node = root.get("padding");
  if (!node) return std::optional<Padding>();
  Padding p;
  if (auto strategy = node->get("strategy")) {
    if (strategy->is_string()) {
      ZARVO_ASSIGN_OR_RETURN(std::string s, strategy->as_string());
      if (s != "BatchLongest") return strategy->error(fmt::format("unknown padding strategy `{}`", s));
    } else if (auto fixed = strategy->get("Fixed")) {
      ZARVO_ASSIGN_OR_RETURN(std::uint64_t n, fixed->as_uint(kMaxSequenceLength));
      p.fixed = n;
    } else {
      return strategy->error("expected `BatchLongest` or `Fixed`");
    }
  }
  ZARVO_ASSIGN_OR_RETURN(p.direction, read_direction(*node, "direction"));
  ZARVO_ASSIGN_OR_RETURN(std::uint64_t multiple, node->uint_or("pad_to_multiple_of", 0, kMaxSequenceLength));
  p.multiple_of = multiple;
  ZARVO_ASSIGN_OR_RETURN(std::uint64_t pad_id, node->uint_or("pad_id", 0));
  p.pad_id = static_cast<std::uint32_t>(pad_id);
  ZARVO_ASSIGN_OR_RETURN(std::uint64_t pad_type_id, node->uint_or("pad_type_id", 0));
  p.pad_type_id = static_cast<std::uint32_t>(pad_type_id);
  return std::optional<Padding>(p);
}

template <typename T>
void cut(std::vector<T>& v, std::size_t keep, Direction direction) {
  if (v.size() <= keep) return;
  if (direction == Direction::kRight) v.resize(keep);
  else v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(keep));
}

template <typename T>
void pad(std::vector<T>& v, std::size_t count, const T& value, Direction direction) {
  if (direction == Direction::kRight) v.insert(v.end(), count, value);
  else v.insert(v.begin(), count, value);
}

}  // namespace

struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::unique_ptr<Decoder> decoder;
  AddedVocabulary added;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;

  const std::string* token_text(std::uint32_t id) const {
    if (const AddedToken* t = added.by_id(id)) return &t->content;
    return model->id_to_token(id);
  }

  // The model's tokens of `text` before truncation and post-processing, and
  // how many of them come before the last piece of the text. `tokens` point
  // into `pieces` (an added token's matched text) and into the model.
  Status tokenize(std::string_view text, std::vector<Piece>& pieces, Encoding& e,
                  std::vector<std::string_view>& tokens, std::size_t& before_last_piece) const;
  // Truncation, post-processing and padding of the model's tokens of `original`.
  Status finish(Encoding& e, std::vector<std::string_view>& tokens, std::string_view original,
                bool add_special_tokens) const;
  Result<Encoding> encode(std::string_view text, bool add_special_tokens) const;
  Result<Tokenizer::Prefix> encode_prefix(std::string_view text, bool add_special_tokens,
                                          std::size_t max_tokens) const;
};

Status Tokenizer::Impl::tokenize(std::string_view text, std::vector<Piece>& pieces, Encoding& e,
                                 std::vector<std::string_view>& tokens, std::size_t& before_last_piece) const {
  pieces.clear();
  pieces.push_back({NormalizedString(text, 0), -1});
  added.raw_matcher().split(pieces);
  if (normalizer) {
    for (auto& piece : pieces) {
      if (piece.added_id >= 0) continue;
      ZARVO_TRY(normalizer->normalize(piece.text));
      ZARVO_TRY(piece.text.check_growth(piece.text.size()));
    }
  }
  added.normalized_matcher().split(pieces);
  if (pre_tokenizer) ZARVO_TRY(pre_tokenizer->pre_tokenize(pieces));

  std::vector<ModelToken> found;
  before_last_piece = 0;
  for (const auto& piece : pieces) {
    if (piece.text.empty()) continue;
    before_last_piece = e.ids.size();
    if (piece.added_id >= 0) {
      auto id = static_cast<std::uint32_t>(piece.added_id);
      Span span = piece.text.original(0, piece.text.size());
      e.ids.push_back(id);
      e.offsets.push_back({span.start, span.end});
      // The matched text (stripped spaces included) stands for the token, so
      // offset trimming sees those spaces.
      tokens.push_back(piece.text.text());
      continue;
    }
    found.clear();
    ZARVO_TRY(model->tokenize(piece.text.text(), found));
    for (const ModelToken& t : found) {
      Span span = piece.text.original(t.start, t.end);
      e.ids.push_back(t.id);
      e.offsets.push_back({span.start, span.end});
      const std::string* s = model->id_to_token(t.id);
      tokens.push_back(s ? std::string_view(*s) : std::string_view());
    }
  }
  std::size_t n = e.ids.size();
  e.type_ids.assign(n, 0);
  e.attention_mask.assign(n, 1);
  e.special_tokens_mask.assign(n, 0);
  return ok();
}

Status Tokenizer::Impl::finish(Encoding& e, std::vector<std::string_view>& tokens, std::string_view original,
                               bool add_special_tokens) const {
  if (truncation) {
    std::size_t added_count = add_special_tokens && post_processor ? post_processor->added_tokens() : 0;
    if (truncation->max_length < added_count)
      return make_error("Truncation error: Sequence to truncate too short to respect the provided max_length",
                        ErrorKind::kInvalidInput);
    std::size_t keep = truncation->max_length - added_count;
    // A single text is the first sequence: OnlySecond has nothing it may cut,
    // which is an error only when something must be cut (a length of 0
    // empties any sequence).
    if (truncation->only_second && keep > 0 && e.ids.size() > keep)
      return make_error("Truncation error: Second sequence not provided", ErrorKind::kInvalidInput);
    cut(e.ids, keep, truncation->direction);
    cut(e.type_ids, keep, truncation->direction);
    cut(e.attention_mask, keep, truncation->direction);
    cut(e.special_tokens_mask, keep, truncation->direction);
    cut(e.offsets, keep, truncation->direction);
    cut(tokens, keep, truncation->direction);
  }

  if (post_processor) post_processor->process(e, tokens, original, add_special_tokens);

  if (padding) {
    std::size_t target = padding->fixed.value_or(e.ids.size());
    if (padding->multiple_of > 0 && target % padding->multiple_of != 0)
      target += padding->multiple_of - target % padding->multiple_of;
    if (target > e.ids.size()) {
      std::size_t count = target - e.ids.size();
      pad(e.ids, count, padding->pad_id, padding->direction);
      pad(e.type_ids, count, padding->pad_type_id, padding->direction);
      pad(e.attention_mask, count, 0u, padding->direction);
      pad(e.special_tokens_mask, count, 1u, padding->direction);
      pad(e.offsets, count, Offset{}, padding->direction);
    }
  }
  return ok();
}

Result<Encoding> Tokenizer::Impl::encode(std::string_view text, bool add_special_tokens) const {
  if (!base::is_valid_utf8(text)) return make_error("input text is not valid UTF-8", ErrorKind::kInvalidInput);
  if (text.size() >= UINT32_MAX) return make_error("input text is too long", ErrorKind::kInvalidInput);
  Encoding e;
  std::vector<Piece> pieces;
  std::vector<std::string_view> tokens;
  std::size_t before_last_piece = 0;
  ZARVO_TRY(tokenize(text, pieces, e, tokens, before_last_piece));
  ZARVO_TRY(finish(e, tokens, text, add_special_tokens));
  return e;
}

namespace {

void keep_first(Encoding& e, std::vector<std::string_view>* tokens, std::size_t n) {
  if (e.size() <= n) return;
  e.ids.resize(n);
  e.type_ids.resize(n);
  e.attention_mask.resize(n);
  e.special_tokens_mask.resize(n);
  e.offsets.resize(n);
  if (tokens) tokens->resize(n);
}

}  // namespace

Result<Tokenizer::Prefix> Tokenizer::Impl::encode_prefix(std::string_view text, bool add_special_tokens,
                                                          std::size_t max_tokens) const {
  auto whole = [&]() -> Result<Tokenizer::Prefix> {
    ZARVO_ASSIGN_OR_RETURN(Encoding e, encode(text, add_special_tokens));
    bool complete = e.size() <= max_tokens;
    keep_first(e, nullptr, max_tokens);
    return Tokenizer::Prefix{std::move(e), complete};
  };
  if (!base::is_valid_utf8(text)) return make_error("input text is not valid UTF-8", ErrorKind::kInvalidInput);
  // The end of the text decides what a left truncation keeps and how many
  // pads a left padding puts in front, so those need the whole text.
  if ((truncation && (truncation->direction == Direction::kLeft || truncation->only_second)) ||
      (padding && padding->direction == Direction::kLeft))
    return whole();
  // Model tokens needed: the first max_tokens entries hold no more than that
  // many, and a right truncation keeps at most max_length of them.
  std::size_t needed = max_tokens;
  if (truncation) needed = std::min<std::size_t>(needed, truncation->max_length);
  std::size_t length = std::max(kFirstPrefixBytes, (needed + 1) * 64 + kPrefixMargin);
  while (length < text.size()) {
    // Cut where a space or line break starts, so the cut falls between words.
    std::size_t cut = length;
    std::size_t limit = std::min(text.size(), length + 1024);
    while (cut < limit && text[cut] != ' ' && text[cut] != '\n') ++cut;
    if (cut == limit) cut = length;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string_view prefix = text.substr(0, cut);
    Encoding e;
    std::vector<Piece> pieces;
    std::vector<std::string_view> tokens;
    std::size_t stable = 0;
    ZARVO_TRY(tokenize(prefix, pieces, e, tokens, stable));
    // The last piece may go on past the cut; in a long piece, the tokens far
    // from the cut do not depend on what follows it.
    while (stable < e.size() && e.offsets[stable].end + kPrefixMargin <= cut) ++stable;
    if (stable > needed) {
      keep_first(e, &tokens, stable);
      ZARVO_TRY(finish(e, tokens, text, add_special_tokens));
      // With a truncation the text after the kept tokens changes nothing;
      // without one, the whole encoding has more than `needed` tokens.
      bool complete = truncation.has_value() && e.size() <= max_tokens;
      keep_first(e, nullptr, max_tokens);
      return Tokenizer::Prefix{std::move(e), complete};
    }
    length *= 4;
  }
  return whole();
}

Result<Tokenizer> Tokenizer::from_json(std::string_view json) {
  ZARVO_ASSIGN_OR_RETURN(nlohmann::json tree, json::parse(json));
  Node root(tree, "");
  if (!root.is_object()) return root.error("expected an object");
  auto impl = std::make_shared<Impl>();
  if (auto n = root.get("normalizer")) {
    ZARVO_ASSIGN_OR_RETURN(impl->normalizer, make_normalizer(*n));
  }
  if (auto n = root.get("pre_tokenizer")) {
    ZARVO_ASSIGN_OR_RETURN(impl->pre_tokenizer, make_pre_tokenizer(*n));
  }
  ZARVO_ASSIGN_OR_RETURN(Node model, root.require("model"));
  ZARVO_ASSIGN_OR_RETURN(impl->model, make_model(model));
  if (auto n = root.get("decoder")) {
    ZARVO_ASSIGN_OR_RETURN(impl->decoder, make_decoder(*n));
  }
  if (auto n = root.get("added_tokens")) {
    ZARVO_ASSIGN_OR_RETURN(impl->added, AddedVocabulary::from_json(*n, impl->normalizer.get()));
  }
  std::size_t vocab_size = impl->model->size();
  for (const AddedToken& t : impl->added.tokens()) vocab_size = std::max<std::size_t>(vocab_size, t.id + 1u);
  if (auto n = root.get("post_processor")) {
    ZARVO_ASSIGN_OR_RETURN(impl->post_processor, make_post_processor(*n, vocab_size));
  }
  ZARVO_ASSIGN_OR_RETURN(impl->truncation, read_truncation(root));
  ZARVO_ASSIGN_OR_RETURN(impl->padding, read_padding(root));
  if (impl->padding && impl->padding->pad_id >= vocab_size) {
    return make_errorf(ErrorKind::kParse, "padding.pad_id: token id {} is outside the vocabulary",
                       impl->padding->pad_id);
  }
  return Tokenizer(std::move(impl));
}

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  // The file comes with a model bundle: a FIFO must not hang the load, nor a
  // link to a device feed it without end.
  auto text = storage::read_regular_file_bounded(path.native(), storage::kMaxModelTextFileBytes);
  if (!text) return make_errorf(ErrorKind::kIo, "cannot read {}: {}", path.string(), text.error().message());
  return with_context(from_json(*text), path.string());
}

namespace {

// Encoding sizes are bounded by the limits read at load, so running out of
// memory here means the machine is out of it; it is still an error value.
template <typename Fn>
auto without_exceptions(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return make_error("out of memory while encoding", ErrorKind::kInternal);
  } catch (const std::length_error&) {
    return make_error("encoding too long", ErrorKind::kInvalidInput);
  }
}

}  // namespace

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return without_exceptions([&] { return impl_->encode(text, add_special_tokens); });
}

Result<Tokenizer::Prefix> Tokenizer::encode_prefix(std::string_view text, bool add_special_tokens,
                                                   std::size_t max_tokens) const {
  return without_exceptions([&] { return impl_->encode_prefix(text, add_special_tokens, max_tokens); });
}


Result<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  return decode_ids(ids, skip_special_tokens, /*slice=*/false);
}

Result<std::string> Tokenizer::decode_slice(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  return decode_ids(ids, skip_special_tokens, /*slice=*/true);
}

Result<std::string> Tokenizer::decode_ids(std::span<const std::uint32_t> ids, bool skip_special_tokens,
                                          bool slice) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (std::uint32_t id : ids) {
    if (const AddedToken* t = impl_->added.by_id(id)) {
      if (skip_special_tokens && t->special) continue;
      tokens.push_back(t->content);
    } else if (const std::string* s = impl_->model->id_to_token(id)) {
      tokens.push_back(*s);
    }
  }
  if (!impl_->decoder) {
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out.append(tokens[i]);
    }
    return out;
  }
  ZARVO_TRY(slice ? impl_->decoder->decode_slice_chain(tokens) : impl_->decoder->decode_chain(tokens));
  std::string out;
  for (const auto& t : tokens) out.append(t);
  return out;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (const AddedToken* t = impl_->added.by_content(token)) return t->id;
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (const std::string* s = impl_->token_text(id)) return *s;
  return std::nullopt;
}

std::unordered_map<std::string, std::uint32_t> Tokenizer::vocabulary(bool with_added_tokens) const {
  const TokenMap& vocab = impl_->model->vocab();
  std::unordered_map<std::string, std::uint32_t> out(vocab.begin(), vocab.end());
  if (with_added_tokens) {
    for (const AddedToken& t : impl_->added.tokens()) out.insert_or_assign(t.content, t.id);
  }
  return out;
}

std::size_t Tokenizer::vocab_size(bool with_added_tokens) const {
  std::size_t n = impl_->model->size();
  if (with_added_tokens) {
    for (const AddedToken& t : impl_->added.tokens()) n = std::max<std::size_t>(n, t.id + 1u);
  }
  return n;
}

bool Tokenizer::is_special(std::uint32_t id) const {
  const AddedToken* t = impl_->added.by_id(id);
  return t != nullptr && t->special;
}

}  // namespace zarvo::ai::tokenizer
