// Pre-tokenizers: split normalized text into the pieces the model sees.
#include <algorithm>
#include <array>

#include <unicode/uchar.h>

#include "ai/tokenizer/components.h"
#include "ai/tokenizer/regex.h"

namespace zarvo::ai::tokenizer {
namespace {

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

enum class Behavior { kRemoved, kIsolated, kMergedWithPrevious, kMergedWithNext, kContiguous };

Result<Behavior> parse_behavior(const Node& node) {
  ZARVO_ASSIGN_OR_RETURN(std::string s, node.as_string());
  if (s == "Removed") return Behavior::kRemoved;
  if (s == "Isolated") return Behavior::kIsolated;
  if (s == "MergedWithPrevious") return Behavior::kMergedWithPrevious;
  if (s == "MergedWithNext") return Behavior::kMergedWithNext;
  if (s == "Contiguous") return Behavior::kContiguous;
  return node.error(fmt::format("unknown split behavior `{}`", s));
}

// The pieces [begin, end) of a text of `len` bytes that a split keeps, given
// the sorted, disjoint `matches` of its delimiter.
Ranges split_ranges(std::size_t len, const Ranges& matches, Behavior behavior, bool invert) {
  struct Part {
    std::size_t begin, end;
    bool is_match;
  };
  std::vector<Part> parts;
  parts.reserve(matches.size() * 2 + 1);
  std::size_t prev = 0;
  for (auto [b, e] : matches) {
    if (b > prev) parts.push_back({prev, b, invert});
    parts.push_back({b, e, !invert});
    prev = e;
  }
  if (prev < len) parts.push_back({prev, len, invert});

  Ranges out;
  out.reserve(parts.size());
  switch (behavior) {
    case Behavior::kRemoved:
      for (const auto& p : parts)
        if (!p.is_match) out.emplace_back(p.begin, p.end);
      break;
    case Behavior::kIsolated:
      for (const auto& p : parts) out.emplace_back(p.begin, p.end);
      break;
    case Behavior::kMergedWithPrevious: {
      bool previous_match = false;
      for (const auto& p : parts) {
        if (p.is_match && !previous_match && !out.empty()) out.back().second = p.end;
        else out.emplace_back(p.begin, p.end);
        previous_match = p.is_match;
      }
      break;
    }
    case Behavior::kMergedWithNext: {
      bool previous_match = false;
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->is_match && !previous_match && !out.empty()) out.back().first = it->begin;
        else out.emplace_back(it->begin, it->end);
        previous_match = it->is_match;
      }
      std::reverse(out.begin(), out.end());
      break;
    }
    case Behavior::kContiguous: {
      bool previous_match = false;
      for (const auto& p : parts) {
        if (p.is_match == previous_match && !out.empty()) out.back().second = p.end;
        else out.emplace_back(p.begin, p.end);
        previous_match = p.is_match;
      }
      break;
    }
  }
  std::erase_if(out, [](const auto& r) { return r.first == r.second; });
  return out;
}

// Each character for which `pred` holds, as its own match.
template <typename Pred>
Ranges char_matches(std::string_view s, Pred&& pred) {
  Ranges out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t begin = pos;
    auto c = base::decode_utf8(s, pos);
    if (pred(c.value_or(base::kReplacementChar))) out.emplace_back(begin, pos);
  }
  return out;
}

// Replaces each plain piece by the pieces `split(text, kept)` keeps.
template <typename Split>
Status split_pieces(std::vector<Piece>& pieces, Split&& split) {
  std::vector<Piece> out;
  out.reserve(pieces.size());
  Ranges kept;
  for (auto& piece : pieces) {
    if (piece.added_id >= 0) {
      out.push_back(std::move(piece));
      continue;
    }
    kept.clear();
    ZARVO_TRY(split(piece.text, kept));
    if (kept.size() == 1 && kept[0].first == 0 && kept[0].second == piece.text.size()) {
      out.push_back(std::move(piece));
      continue;
    }
    for (auto [b, e] : kept) out.push_back({piece.text.slice(b, e), -1});
  }
  pieces = std::move(out);
  return ok();
}

bool is_ascii_punctuation(char32_t c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
         (c >= 123 && c <= 126);
}

class BertPreTokenizer final : public PreTokenizer {
 public:
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_pieces(pieces, [](const NormalizedString& text, Ranges& kept) -> Status {
      const std::string& s = text.text();
      std::size_t pos = 0;
      std::size_t word = std::string::npos;
      while (pos < s.size()) {
        std::size_t begin = pos;
        char32_t c = base::decode_utf8(s, pos).value_or(base::kReplacementChar);
        bool space = c < 0x80 ? (c == ' ' || (c >= 9 && c <= 13)) : base::is_whitespace(c);
        bool punct = !space && is_bert_punctuation(c);
        if (space || punct) {
          if (word != std::string::npos) kept.emplace_back(word, begin);
          word = std::string::npos;
          if (punct) kept.emplace_back(begin, pos);
        } else if (word == std::string::npos) {
          word = begin;
        }
      }
      if (word != std::string::npos) kept.emplace_back(word, s.size());
      return ok();
    });
  }
};

class WhitespaceSplitPreTokenizer final : public PreTokenizer {
 public:
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_pieces(pieces, [](const NormalizedString& text, Ranges& kept) -> Status {
      auto m = char_matches(text.text(), [](char32_t c) { return base::is_whitespace(c); });
      kept = split_ranges(text.size(), m, Behavior::kRemoved, false);
      return ok();
    });
  }
};

// Splits on a pattern, or keeps only its matches when inverted.
class RegexSplitPreTokenizer final : public PreTokenizer {
 public:
  RegexSplitPreTokenizer(Pattern pattern, Behavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_pieces(pieces, [this](const NormalizedString& text, Ranges& kept) -> Status {
      Ranges m;
      ZARVO_TRY(pattern_.find_all(text.text(), m));
      kept = split_ranges(text.size(), m, behavior_, invert_);
      return ok();
    });
  }

 private:
  Pattern pattern_;
  Behavior behavior_;
  bool invert_;
};

class PunctuationPreTokenizer final : public PreTokenizer {
 public:
  explicit PunctuationPreTokenizer(Behavior behavior) : behavior_(behavior) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_pieces(pieces, [this](const NormalizedString& text, Ranges& kept) -> Status {
      auto m = char_matches(text.text(), [](char32_t c) { return is_bert_punctuation(c); });
      kept = split_ranges(text.size(), m, behavior_, false);
      return ok();
    });
  }

 private:
  Behavior behavior_;
};

class DigitsPreTokenizer final : public PreTokenizer {
 public:
  explicit DigitsPreTokenizer(bool individual) : individual_(individual) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_pieces(pieces, [this](const NormalizedString& text, Ranges& kept) -> Status {
      // Any number character (Nd, Nl, No), not only ASCII digits.
      auto m = char_matches(text.text(), [](char32_t c) { return base::is_numeric(c); });
      kept = split_ranges(text.size(), m,
                          individual_ ? Behavior::kIsolated : Behavior::kContiguous, false);
      return ok();
    });
  }

 private:
  bool individual_;
};

enum class PrependScheme { kAlways, kFirst, kNever };

class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  MetaspacePreTokenizer(char32_t replacement, PrependScheme scheme, bool split)
      : replacement_(replacement), rep_(base::encode_utf8(replacement)), scheme_(scheme), split_(split) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    for (auto& piece : pieces) {
      if (piece.added_id >= 0 || piece.text.empty()) continue;
      NormalizedString& text = piece.text;
      auto spaces = char_matches(text.text(), [](char32_t c) { return c == ' '; });
      text.replace_all(spaces, rep_);
      bool starts = text.text().starts_with(rep_);
      if (!starts && (scheme_ == PrependScheme::kAlways ||
                      (scheme_ == PrependScheme::kFirst && text.original(0, 1).start == 0)))
        text.prepend(rep_);
    }
    if (!split_) return ok();
    return split_pieces(pieces, [this](const NormalizedString& text, Ranges& kept) -> Status {
      auto m = char_matches(text.text(), [this](char32_t c) { return c == replacement_; });
      kept = split_ranges(text.size(), m, Behavior::kMergedWithNext, false);
      return ok();
    });
  }

 private:
  char32_t replacement_;
  std::string rep_;
  PrependScheme scheme_;
  bool split_;
};

const std::array<std::string, 256>& byte_alphabet() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
      t[static_cast<std::size_t>(b)] = base::encode_utf8(c);
    }
    return t;
  }();
  return table;
}

const std::array<const std::string*, 256>& byte_alphabet_ptrs() {
  static const std::array<const std::string*, 256> ptrs = [] {
    std::array<const std::string*, 256> p{};
    for (std::size_t i = 0; i < 256; ++i) p[i] = &byte_alphabet()[i];
    return p;
  }();
  return ptrs;
}

constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool add_prefix_space, std::shared_ptr<const Regex> regex)
      : add_prefix_space_(add_prefix_space), regex_(std::move(regex)) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    if (add_prefix_space_) {
      // An empty piece stays empty: there is no word for the space to mark.
      for (auto& piece : pieces)
        if (piece.added_id < 0 && !piece.text.empty() && !piece.text.text().starts_with(' '))
          piece.text.prepend(" ");
    }
    if (regex_) {
      ZARVO_TRY(split_pieces(pieces, [this](const NormalizedString& text, Ranges& kept) -> Status {
        Ranges m;
        ZARVO_TRY(regex_->find_all(text.text(), m));
        kept = split_ranges(text.size(), m, Behavior::kIsolated, false);
        return ok();
      }));
    }
    for (auto& piece : pieces)
      if (piece.added_id < 0) piece.text.map_bytes(byte_alphabet_ptrs().data());
    return ok();
  }

 private:
  bool add_prefix_space_;
  std::shared_ptr<const Regex> regex_;
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> items)
      : items_(std::move(items)) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    for (const auto& p : items_) ZARVO_TRY(p->pre_tokenize(pieces));
    return ok();
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> items_;
};

}  // namespace

bool is_bert_punctuation(char32_t c) {
  if (c < 0x80) return is_ascii_punctuation(c);
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

int char_to_byte(char32_t c) {
  static const std::array<int, 512> reverse = [] {
    std::array<int, 512> r;
    r.fill(-1);
    for (int b = 0; b < 256; ++b) {
      std::size_t pos = 0;
      auto c = base::decode_utf8(byte_alphabet()[static_cast<std::size_t>(b)], pos);
      r[static_cast<std::size_t>(*c)] = b;
    }
    return r;
  }();
  return c < 512 ? reverse[c] : -1;
}

Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const Node& node, int depth) {
  ZARVO_ASSIGN_OR_RETURN(std::string type, node.type_tag());
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplitPreTokenizer>();
  if (type == "Whitespace") {
    ZARVO_ASSIGN_OR_RETURN(auto regex, Regex::compile(R"(\w+|[^\w\s]+)"));
    Pattern pattern = Pattern::from_regex(std::move(regex));
    return std::make_unique<RegexSplitPreTokenizer>(std::move(pattern), Behavior::kRemoved, true);
  }
  if (type == "Split") {
    ZARVO_ASSIGN_OR_RETURN(Node pattern_node, node.require("pattern"));
    ZARVO_ASSIGN_OR_RETURN(Pattern pattern, Pattern::from_json(pattern_node));
    ZARVO_ASSIGN_OR_RETURN(Node behavior_node, node.require("behavior"));
    ZARVO_ASSIGN_OR_RETURN(Behavior behavior, parse_behavior(behavior_node));
    ZARVO_ASSIGN_OR_RETURN(bool invert, node.bool_or("invert", false));
    return std::make_unique<RegexSplitPreTokenizer>(std::move(pattern), behavior, invert);
  }
  if (type == "Punctuation") {
    Behavior behavior = Behavior::kIsolated;
    if (auto b = node.get("behavior")) {
      ZARVO_ASSIGN_OR_RETURN(behavior, parse_behavior(*b));
    }
    return std::make_unique<PunctuationPreTokenizer>(behavior);
  }
  if (type == "Digits") {
    ZARVO_ASSIGN_OR_RETURN(bool individual, node.bool_or("individual_digits", false));
    return std::make_unique<DigitsPreTokenizer>(individual);
  }
  if (type == "Metaspace") {
    ZARVO_ASSIGN_OR_RETURN(std::string rep, node.string_or("replacement", "\xE2\x96\x81"));
    auto cps = base::code_points(rep);
    if (cps.size() != 1) return node.error("`replacement` must be one character");
    PrependScheme scheme = PrependScheme::kAlways;
    if (auto s = node.get("prepend_scheme")) {
      ZARVO_ASSIGN_OR_RETURN(std::string text, s->as_string());
      if (text == "always") scheme = PrependScheme::kAlways;
      else if (text == "first") scheme = PrependScheme::kFirst;
      else if (text == "never") scheme = PrependScheme::kNever;
      else return s->error(fmt::format("unknown prepend scheme `{}`", text));
    } else {
      ZARVO_ASSIGN_OR_RETURN(bool add, node.bool_or("add_prefix_space", true));
      scheme = add ? PrependScheme::kAlways : PrependScheme::kNever;
    }
    ZARVO_ASSIGN_OR_RETURN(bool split, node.bool_or("split", true));
    return std::make_unique<MetaspacePreTokenizer>(cps[0], scheme, split);
  }
  if (type == "ByteLevel") {
    ZARVO_ASSIGN_OR_RETURN(bool add_prefix_space, node.bool_or("add_prefix_space", true));
    ZARVO_ASSIGN_OR_RETURN(bool use_regex, node.bool_or("use_regex", true));
    std::shared_ptr<const Regex> regex;
    if (use_regex) {
      ZARVO_ASSIGN_OR_RETURN(regex, Regex::compile(kByteLevelPattern));
    }
    return std::make_unique<ByteLevelPreTokenizer>(add_prefix_space, std::move(regex));
  }
  if (type == "Sequence") {
    if (depth >= kMaxSequenceDepth) return node.error("Sequence nested too deeply");
    ZARVO_ASSIGN_OR_RETURN(Node list, node.require("pretokenizers"));
    if (!list.is_array()) return list.error("expected an array");
    std::vector<std::unique_ptr<PreTokenizer>> items;
    for (std::size_t i = 0; i < list.size(); ++i) {
      ZARVO_ASSIGN_OR_RETURN(auto item, make_pre_tokenizer(list.at(i), depth + 1));
      items.push_back(std::move(item));
    }
    return std::make_unique<SequencePreTokenizer>(std::move(items));
  }
  return node.error(fmt::format("unsupported pre-tokenizer `{}`", type));
}

}  // namespace zarvo::ai::tokenizer
