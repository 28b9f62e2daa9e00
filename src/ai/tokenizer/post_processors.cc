// Post-processors: the special tokens around a sequence, its type ids, and
// offset trimming for byte-level tokens.
#include <optional>

#include "ai/tokenizer/components.h"

namespace zarvo::ai::tokenizer {
namespace {

struct SpecialToken {
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;
};

// Appends `count` special entries (ids from `ids`) with `type_id`.
void append_special(Encoding& e, std::vector<std::string_view>& tokens, const SpecialToken& s,
                    std::uint32_t type_id) {
  for (std::size_t i = 0; i < s.ids.size(); ++i) {
    e.ids.push_back(s.ids[i]);
    e.type_ids.push_back(type_id);
    e.attention_mask.push_back(1);
    e.special_tokens_mask.push_back(1);
    e.offsets.push_back({});
    tokens.push_back(i < s.tokens.size() ? std::string_view(s.tokens[i]) : std::string_view());
  }
}

void append_sequence(Encoding& e, std::vector<std::string_view>& tokens, const Encoding& seq,
                     const std::vector<std::string_view>& seq_tokens, std::uint32_t type_id) {
  e.ids.insert(e.ids.end(), seq.ids.begin(), seq.ids.end());
  e.type_ids.insert(e.type_ids.end(), seq.ids.size(), type_id);
  e.attention_mask.insert(e.attention_mask.end(), seq.ids.size(), 1);
  e.special_tokens_mask.insert(e.special_tokens_mask.end(), seq.ids.size(), 0);
  e.offsets.insert(e.offsets.end(), seq.offsets.begin(), seq.offsets.end());
  tokens.insert(tokens.end(), seq_tokens.begin(), seq_tokens.end());
}

// Wraps the sequence as `before` + sequence + `after`.
void wrap(Encoding& e, std::vector<std::string_view>& tokens, const SpecialToken* before,
          const SpecialToken* after, std::uint32_t type_id) {
  Encoding seq = std::move(e);
  std::vector<std::string_view> seq_tokens = std::move(tokens);
  e = Encoding{};
  tokens.clear();
  if (before) append_special(e, tokens, *before, type_id);
  append_sequence(e, tokens, seq, seq_tokens, type_id);
  if (after) append_special(e, tokens, *after, type_id);
}

bool is_space_token_char(char32_t c) { return c == U'\u0120' || base::is_whitespace(c); }

// `pos` moved `count` characters of `text` forward, but not past `limit`.
std::size_t advance_chars(std::string_view text, std::size_t pos, std::size_t count, std::size_t limit) {
  for (; count > 0 && pos < limit; --count) {
    ++pos;
    while (pos < limit && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return pos;
}

// `pos` moved `count` characters of `text` back; nullopt when fewer than
// `count` characters come before it.
std::optional<std::size_t> retreat_chars(std::string_view text, std::size_t pos, std::size_t count) {
  for (; count > 0; --count) {
    if (pos == 0) return std::nullopt;
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  }
  return pos;
}

// Moves offsets past the spaces byte-level tokens carry at their ends. The
// token's space characters are counted in characters of the original text
// (a prefix space added in front of "中" stands on that whole character), so
// the offsets move by whole characters and never land inside one.
void trim_byte_level_offsets(Encoding& e, const std::vector<std::string_view>& tokens, std::string_view original,
                             bool add_prefix_space) {
  for (std::size_t i = 0; i < e.ids.size() && i < tokens.size(); ++i) {
    if (e.special_tokens_mask[i]) continue;
    auto cps = base::code_points(tokens[i]);
    std::size_t leading = 0;
    while (leading < cps.size() && is_space_token_char(cps[leading])) ++leading;
    std::size_t trailing = 0;
    while (trailing < cps.size() && is_space_token_char(cps[cps.size() - 1 - trailing])) ++trailing;
    Offset& o = e.offsets[i];
    if (o.end > original.size() || o.start > o.end) continue;
    if (leading > 0) {
      bool is_first = i == 0 || o.start == 0;
      if (is_first && add_prefix_space && leading == 1) leading = 0;
      o.start = advance_chars(original, o.start, leading, o.end);
    }
    if (trailing > 0) {
      if (auto end = retreat_chars(original, o.end, trailing)) o.end = std::max(*end, o.start);
    }
  }
}

class TemplateProcessing final : public PostProcessor {
 public:
  struct Item {
    bool special;
    std::string name;  // special token name
    std::uint32_t type_id;
  };

  TemplateProcessing(std::vector<Item> single, std::unordered_map<std::string, SpecialToken> specials)
      : single_(std::move(single)), specials_(std::move(specials)) {}

  std::size_t added_tokens() const override {
    std::size_t n = 0;
    for (const auto& item : single_)
      if (item.special) n += specials_.at(item.name).ids.size();
    return n;
  }

  void process(Encoding& e, std::vector<std::string_view>& tokens, std::string_view /*original*/,
               bool add_special_tokens) const override {
    Encoding seq = std::move(e);
    std::vector<std::string_view> seq_tokens = std::move(tokens);
    e = Encoding{};
    tokens.clear();
    for (const auto& item : single_) {
      if (!item.special) {
        append_sequence(e, tokens, seq, seq_tokens, item.type_id);
      } else if (add_special_tokens) {
        append_special(e, tokens, specials_.at(item.name), item.type_id);
      }
    }
  }

 private:
  std::vector<Item> single_;
  std::unordered_map<std::string, SpecialToken> specials_;
};

class BertProcessing final : public PostProcessor {
 public:
  BertProcessing(SpecialToken cls, SpecialToken sep) : cls_(std::move(cls)), sep_(std::move(sep)) {}
  std::size_t added_tokens() const override { return 2; }
  void process(Encoding& e, std::vector<std::string_view>& tokens, std::string_view /*original*/,
               bool add_special_tokens) const override {
    if (add_special_tokens) wrap(e, tokens, &cls_, &sep_, 0);
    else wrap(e, tokens, nullptr, nullptr, 0);
  }

 private:
  SpecialToken cls_, sep_;
};

class RobertaProcessing final : public PostProcessor {
 public:
  RobertaProcessing(SpecialToken cls, SpecialToken sep, bool trim_offsets, bool add_prefix_space)
      : cls_(std::move(cls)), sep_(std::move(sep)), trim_offsets_(trim_offsets), add_prefix_space_(add_prefix_space) {}
  std::size_t added_tokens() const override { return 2; }
  void process(Encoding& e, std::vector<std::string_view>& tokens, std::string_view original,
               bool add_special_tokens) const override {
    if (trim_offsets_) trim_byte_level_offsets(e, tokens, original, add_prefix_space_);
    if (add_special_tokens) wrap(e, tokens, &cls_, &sep_, 0);
    else wrap(e, tokens, nullptr, nullptr, 0);
  }

 private:
  SpecialToken cls_, sep_;
  bool trim_offsets_, add_prefix_space_;
};

class ByteLevelProcessing final : public PostProcessor {
 public:
  ByteLevelProcessing(bool trim_offsets, bool add_prefix_space)
      : trim_offsets_(trim_offsets), add_prefix_space_(add_prefix_space) {}
  std::size_t added_tokens() const override { return 0; }
  void process(Encoding& e, std::vector<std::string_view>& tokens, std::string_view original,
               bool) const override {
    if (trim_offsets_) trim_byte_level_offsets(e, tokens, original, add_prefix_space_);
  }

 private:
  bool trim_offsets_, add_prefix_space_;
};

class SequenceProcessing final : public PostProcessor {
 public:
  explicit SequenceProcessing(std::vector<std::unique_ptr<PostProcessor>> items) : items_(std::move(items)) {}
  std::size_t added_tokens() const override {
    std::size_t n = 0;
    for (const auto& p : items_) n += p->added_tokens();
    return n;
  }
  void process(Encoding& e, std::vector<std::string_view>& tokens, std::string_view original,
               bool add_special_tokens) const override {
    for (const auto& p : items_) p->process(e, tokens, original, add_special_tokens);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> items_;
};

// A token id the post-processor adds must name a token of the file.
Result<std::uint32_t> read_id(const Node& node, std::size_t vocab_size) {
  ZARVO_ASSIGN_OR_RETURN(std::uint64_t id, node.as_uint());
  if (id >= vocab_size) return node.error(fmt::format("token id {} is outside the vocabulary", id));
  return static_cast<std::uint32_t>(id);
}

// ["[CLS]", 101]
Result<SpecialToken> read_pair(const Node& node, std::size_t vocab_size) {
  if (!node.is_array() || node.size() != 2) return node.error("expected [token, id]");
  ZARVO_ASSIGN_OR_RETURN(std::string token, node.at(0).as_string());
  ZARVO_ASSIGN_OR_RETURN(std::uint32_t id, read_id(node.at(1), vocab_size));
  return SpecialToken{{id}, {std::move(token)}};
}

Result<std::unique_ptr<PostProcessor>> make_template(const Node& node, std::size_t vocab_size) {
  std::unordered_map<std::string, SpecialToken> specials;
  if (auto s = node.get("special_tokens")) {
    if (!s->is_object()) return s->error("expected an object");
    for (const auto& [name, value] : s->value().items()) {
      Node entry = s->member(name, value);
      ZARVO_ASSIGN_OR_RETURN(Node ids_node, entry.require("ids"));
      if (!ids_node.is_array()) return ids_node.error("expected an array");
      SpecialToken t;
      for (std::size_t i = 0; i < ids_node.size(); ++i) {
        ZARVO_ASSIGN_OR_RETURN(std::uint32_t id, read_id(ids_node.at(i), vocab_size));
        t.ids.push_back(id);
      }
      if (auto tokens_node = entry.get("tokens")) {
        if (!tokens_node->is_array() || tokens_node->size() != t.ids.size())
          return tokens_node->error("expected one token per id");
        for (std::size_t i = 0; i < tokens_node->size(); ++i) {
          ZARVO_ASSIGN_OR_RETURN(std::string tok, tokens_node->at(i).as_string());
          t.tokens.push_back(std::move(tok));
        }
      }
      specials.emplace(name, std::move(t));
    }
  }
  ZARVO_ASSIGN_OR_RETURN(Node single, node.require("single"));
  if (!single.is_array()) return single.error("expected an array");
  std::vector<TemplateProcessing::Item> items;
  for (std::size_t i = 0; i < single.size(); ++i) {
    Node item = single.at(i);
    if (auto st = item.get("SpecialToken")) {
      ZARVO_ASSIGN_OR_RETURN(Node id, st->require("id"));
      ZARVO_ASSIGN_OR_RETURN(std::string name, id.as_string());
      ZARVO_ASSIGN_OR_RETURN(std::uint64_t type_id, st->uint_or("type_id", 0));
      if (!specials.contains(name)) return id.error(fmt::format("missing special token `{}`", name));
      items.push_back({true, std::move(name), static_cast<std::uint32_t>(type_id)});
    } else if (auto seq = item.get("Sequence")) {
      ZARVO_ASSIGN_OR_RETURN(std::string which, seq->string_or("id", "A"));
      if (which != "A") return seq->error("the single template can only hold sequence `A`");
      ZARVO_ASSIGN_OR_RETURN(std::uint64_t type_id, seq->uint_or("type_id", 0));
      items.push_back({false, {}, static_cast<std::uint32_t>(type_id)});
    } else {
      return item.error("expected `SpecialToken` or `Sequence`");
    }
  }
  return std::make_unique<TemplateProcessing>(std::move(items), std::move(specials));
}

}  // namespace

Result<std::unique_ptr<PostProcessor>> make_post_processor(const Node& node, std::size_t vocab_size, int depth) {
  ZARVO_ASSIGN_OR_RETURN(std::string type, node.type_tag());
  if (type == "TemplateProcessing") return make_template(node, vocab_size);
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    ZARVO_ASSIGN_OR_RETURN(Node sep_node, node.require("sep"));
    ZARVO_ASSIGN_OR_RETURN(SpecialToken sep, read_pair(sep_node, vocab_size));
    ZARVO_ASSIGN_OR_RETURN(Node cls_node, node.require("cls"));
    ZARVO_ASSIGN_OR_RETURN(SpecialToken cls, read_pair(cls_node, vocab_size));
    if (type == "BertProcessing") return std::make_unique<BertProcessing>(std::move(cls), std::move(sep));
    ZARVO_ASSIGN_OR_RETURN(bool trim, node.bool_or("trim_offsets", true));
    ZARVO_ASSIGN_OR_RETURN(bool prefix, node.bool_or("add_prefix_space", true));
    return std::make_unique<RobertaProcessing>(std::move(cls), std::move(sep), trim, prefix);
  }
  if (type == "ByteLevel") {
    ZARVO_ASSIGN_OR_RETURN(bool trim, node.bool_or("trim_offsets", true));
    ZARVO_ASSIGN_OR_RETURN(bool prefix, node.bool_or("add_prefix_space", true));
    return std::make_unique<ByteLevelProcessing>(trim, prefix);
  }
  if (type == "Sequence") {
    if (depth >= kMaxSequenceDepth) return node.error("Sequence nested too deeply");
    ZARVO_ASSIGN_OR_RETURN(Node list, node.require("processors"));
    if (!list.is_array()) return list.error("expected an array");
    std::vector<std::unique_ptr<PostProcessor>> items;
    for (std::size_t i = 0; i < list.size(); ++i) {
      ZARVO_ASSIGN_OR_RETURN(auto item, make_post_processor(list.at(i), vocab_size, depth + 1));
      items.push_back(std::move(item));
    }
    return std::make_unique<SequenceProcessing>(std::move(items));
  }
  return node.error(fmt::format("unsupported post-processor `{}`", type));
}

}  // namespace zarvo::ai::tokenizer
