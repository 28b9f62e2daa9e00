// Decoders: turn token texts back into readable text.
#include "ai/tokenizer/components.h"
#include "ai/tokenizer/regex.h"
#include "base/ascii.h"
#include "base/unicode.h"

namespace zarvo::ai::tokenizer {
namespace {

// Replaces as the files' reference implementation does: an empty `from`
// matches at every character boundary, so `to` lands before each character
// and at the end (a search for it would never move on).
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) {
    std::string out;
    out.reserve(s.size() + (s.size() + 1) * to.size());
    for (char ch : s) {
      // Continuation bytes get nothing before them, so no character is split. With `to` as "-",
      // "ab" becomes "-a-b-".
      if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) out.append(to);
      out.push_back(ch);
    }
    out.append(to);
    s = std::move(out);
    return;
  }
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Moving past the inserted text keeps `to` from being searched again; replacing "a" by "aa"
    // would otherwise never end.
    pos += to.size();
  }
}

// Maps the characters of all tokens back to bytes and joins them before any conversion to text,
// because one character's bytes may be spread over several tokens.
class ByteLevelDecoder final : public Decoder {
 public:
  Status decode_chain(std::vector<std::string>& tokens) const override { return decode(tokens, false); }
  Status decode_slice_chain(std::vector<std::string>& tokens) const override { return decode(tokens, true); }

 private:
  static Status decode(std::vector<std::string>& tokens, bool slice) {
    std::string bytes;
    for (const auto& t : tokens) {
      // Remembers where this token begins, so that a half-mapped token can be undone.
      std::size_t mark = bytes.size();
      std::size_t pos = 0;
      bool all = true;
      while (pos < t.size()) {
        auto c = base::decode_utf8(t, pos);
        int b = c ? char_to_byte(*c) : -1;
        if (b < 0) {
          all = false;
          break;
        }
        bytes.push_back(static_cast<char>(b));
      }
      if (!all) {
        // A token counts as byte-level only as a whole: one character outside the alphabet drops
        // the bytes gathered from it, and its own text is added unchanged.
        bytes.resize(mark);
        bytes.append(t);
      }
    }
    // A slice's edges may cut through a character (a transcript's segment
    // cut at a timestamp, one that stops at the end token): its bytes there
    // are no character of the slice and go before the lossy conversion
    // would show them as U+FFFD, as it does (like the reference) for the
    // whole text and for ill-formed bytes anywhere else.
    const std::string_view kept =
        slice ? base::without_cut_off_start(base::without_cut_off_end(bytes)) : std::string_view(bytes);
    // Whatever the number of input tokens, one token is left, so a later step in a sequence sees
    // the whole text at once.
    tokens.assign(1, base::from_utf8_lossy(kept));
    return ok();
  }
};

// Puts a space before each token that starts a new word. With prefix "##", the tokens "un",
// "##able", "to" become "un", "able", " to".
class WordPieceDecoder final : public Decoder {
 public:
  WordPieceDecoder(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}
  Status decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& t = tokens[i];
      // The first token gets no space and keeps its prefix if it has one.
      if (i != 0) {
        // An empty prefix matches every token, so the tokens are then joined with no spaces at
        // all.
        if (t.starts_with(prefix_)) t.erase(0, prefix_.size());
        else t.insert(0, " ");
      }
      // Must follow the space insertion: the token "." has just become " .", which the clean-up
      // turns back into ".". It sees one token at a time, so a pattern spread over two tokens is
      // not matched.
      if (cleanup_) cleanup(t);
    }
    return ok();
  }

  // Each replacement works on the result of those before it, so their order is part of the
  // behaviour.
  static void cleanup(std::string& s) {
    replace_all(s, " .", ".");
    replace_all(s, " ?", "?");
    replace_all(s, " !", "!");
    replace_all(s, " ,", ",");
    replace_all(s, " ' ", "'");
    replace_all(s, " n't", "n't");
    replace_all(s, " 'm", "'m");
    replace_all(s, " do not", " don't");
    replace_all(s, " 's", "'s");
    replace_all(s, " 've", "'ve");
    replace_all(s, " 're", "'re");
  }

 private:
  std::string prefix_;
  bool cleanup_;
};

// Turns the replacement character back into spaces. With "_" as the replacement and stripping on,
// "_Hello", "_world" become "Hello", " world".
class MetaspaceDecoder final : public Decoder {
 public:
  MetaspaceDecoder(std::string replacement, bool strip_first)
      : replacement_(std::move(replacement)), strip_first_(strip_first) {}
  Status decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // The first token's marks are the prefix the pre-tokenizer put before
      // the text: they all go, while spaces the text itself held stay.
      replace_all(tokens[i], replacement_, i == 0 && strip_first_ ? "" : " ");
    }
    return ok();
  }

 private:
  std::string replacement_;
  bool strip_first_;
};

// Collects neighbouring byte tokens until an ordinary token or the end, then judges the run as a
// whole. "<0xC3>", "<0xA9>" together are valid UTF-8 and become the single token "é".
class ByteFallbackDecoder final : public Decoder {
 public:
  Status decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string pending;
    std::size_t pending_count = 0;
    auto flush = [&] {
      if (pending_count == 0) return;
      if (base::is_valid_utf8(pending)) {
        out.push_back(pending);
      } else {
        // One bad byte spoils its whole run: every byte of it becomes its own U+FFFD, even those
        // that would form a character.
        for (std::size_t i = 0; i < pending_count; ++i) out.push_back("\xEF\xBF\xBD");
      }
      pending.clear();
      pending_count = 0;
    };
    for (auto& t : tokens) {
      int byte = parse_byte(t);
      if (byte >= 0) {
        pending.push_back(static_cast<char>(byte));
        ++pending_count;
      } else {
        // The run must be written out before the ordinary token, or the texts would change order.
        flush();
        out.push_back(std::move(t));
      }
    }
    // Writes a run that reaches the end of the list, which no later token would flush.
    flush();
    tokens = std::move(out);
    return ok();
  }

 private:
  // "<0x4F>" -> 0x4F, anything else -> -1.
  static int parse_byte(std::string_view t) {
    // The length check comes first because the digits are read at fixed positions 3 and 4. For
    // "<0x4F>" they give 4 * 16 + 15 = 79.
    if (t.size() != 6 || !t.starts_with("<0x") || t.back() != '>') return -1;
    int hi = base::hex_digit_value(t[3]);
    int lo = base::hex_digit_value(t[4]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
  }
};

// Joins everything into one token, so that later steps that treat the first or last token
// specially, or look for patterns, act on the whole text. An empty list becomes one empty token.
class FuseDecoder final : public Decoder {
 public:
  Status decode_chain(std::vector<std::string>& tokens) const override {
    std::string joined;
    for (const auto& t : tokens) joined.append(t);
    tokens.assign(1, std::move(joined));
    return ok();
  }
};

// Removes up to `start_` copies of the content from the front of every token and then up to
// `stop_` from its end. With a space and `start_` 1, "  a" becomes " a".
class StripDecoder final : public Decoder {
 public:
  StripDecoder(std::string content, std::size_t start, std::size_t stop)
      : content_(std::move(content)), start_(start), stop_(stop) {}
  Status decode_chain(std::vector<std::string>& tokens) const override {
    for (auto& t : tokens) {
      std::size_t removed = 0;
      while (removed < start_ && t.starts_with(content_)) {
        t.erase(0, content_.size());
        ++removed;
      }
      // The two ends have separate budgets, and the end is checked on what the front pass left.
      removed = 0;
      while (removed < stop_ && t.ends_with(content_)) {
        t.resize(t.size() - content_.size());
        ++removed;
      }
    }
    return ok();
  }

 private:
  std::string content_;
  std::size_t start_, stop_;
};

// Replaces every match of the pattern within each token; a match cannot reach over a token
// boundary.
class ReplaceDecoder final : public Decoder {
 public:
  ReplaceDecoder(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  Status decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::pair<std::size_t, std::size_t>> matches;
    for (auto& t : tokens) {
      // A token with ill-formed UTF-8, such as a lone byte of a character, is left as it is and
      // never reaches the pattern.
      if (!base::is_valid_utf8(t)) continue;
      matches.clear();
      ZARVO_TRY(pattern_.find_all(t, matches));
      if (matches.empty()) continue;
      std::string out;
      std::size_t prev = 0;
      // The ranges must be in order and not overlap, or `b - prev` would wrap. Replacing "_" by "
      // " in "a_b" uses the range 1 to 2: it copies "a", adds " " and leaves "b" for the final
      // append.
      for (auto [b, e] : matches) {
        out.append(t, prev, b - prev);
        out.append(content_);
        prev = e;
      }
      out.append(t, prev, std::string::npos);
      t = std::move(out);
    }
    return ok();
  }

 private:
  Pattern pattern_;
  std::string content_;
};

// The suffix marks the end of a word and becomes a space, except in the last token, where it
// vanishes. With "</w>", the tokens "lo", "w</w>", "er</w>" become "lo", "w ", "er".
class BpeDecoder final : public Decoder {
 public:
  explicit BpeDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
  Status decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i)
      replace_all(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
    return ok();
  }

 private:
  std::string suffix_;
};

// Runs its decoders in file order, each on the list the one before it left. A failure stops the
// chain, with the tokens already rewritten by the earlier steps.
class SequenceDecoder final : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> items) : items_(std::move(items)) {}
  Status decode_chain(std::vector<std::string>& tokens) const override {
    for (const auto& d : items_) ZARVO_TRY(d->decode_chain(tokens));
    return ok();
  }
  // Needed because the inherited version would call decode_chain, and a byte-level decoder inside
  // the sequence would never learn that it has a slice.
  Status decode_slice_chain(std::vector<std::string>& tokens) const override {
    for (const auto& d : items_) ZARVO_TRY(d->decode_slice_chain(tokens));
    return ok();
  }

 private:
  std::vector<std::unique_ptr<Decoder>> items_;
};

// A value that holds one character (the reference files type it so): an
// empty or longer text is refused at load.
Result<std::string> one_character(const Node& node) {
  ZARVO_ASSIGN_OR_RETURN(std::string text, node.as_string());
  // Counts code points, not bytes, so one character of several bytes is accepted.
  if (base::code_points(text).size() != 1) return node.error("expected a character");
  return text;
}

}  // namespace

// Builds a decoder from the node's `type`. Values are checked here, so a bad file fails at load
// with the path of the value instead of while decoding.
Result<std::unique_ptr<Decoder>> make_decoder(const Node& node, int depth) {
  ZARVO_ASSIGN_OR_RETURN(std::string type, node.type_tag());
  if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
  if (type == "WordPiece") {
    ZARVO_ASSIGN_OR_RETURN(std::string prefix, node.string_or("prefix", "##"));
    ZARVO_ASSIGN_OR_RETURN(bool cleanup, node.bool_or("cleanup", true));
    return std::make_unique<WordPieceDecoder>(std::move(prefix), cleanup);
  }
  if (type == "Metaspace") {
    std::string rep = "\xE2\x96\x81";
    if (auto n = node.get("replacement")) {
      ZARVO_ASSIGN_OR_RETURN(rep, one_character(*n));
    }
    bool strip_first = true;
    // `prepend_scheme` wins when present, and `add_prefix_space` is then not read at all. "always"
    // and "first" act alike here, since only the first token's marks are dropped.
    if (auto s = node.get("prepend_scheme")) {
      ZARVO_ASSIGN_OR_RETURN(std::string scheme, s->as_string());
      if (scheme != "always" && scheme != "first" && scheme != "never")
        return s->error(fmt::format("unknown prepend scheme `{}`", scheme));
      strip_first = scheme != "never";
    } else {
      ZARVO_ASSIGN_OR_RETURN(strip_first, node.bool_or("add_prefix_space", true));
    }
    return std::make_unique<MetaspaceDecoder>(std::move(rep), strip_first);
  }
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (type == "Fuse") return std::make_unique<FuseDecoder>();
  if (type == "Strip") {
    ZARVO_ASSIGN_OR_RETURN(Node content_node, node.require("content"));
    ZARVO_ASSIGN_OR_RETURN(std::string content, one_character(content_node));
    ZARVO_ASSIGN_OR_RETURN(std::uint64_t start, node.uint_or("start", 0));
    ZARVO_ASSIGN_OR_RETURN(std::uint64_t stop, node.uint_or("stop", 0));
    return std::make_unique<StripDecoder>(std::move(content), start, stop);
  }
  if (type == "Replace") {
    ZARVO_ASSIGN_OR_RETURN(Node pattern_node, node.require("pattern"));
    ZARVO_ASSIGN_OR_RETURN(Pattern pattern, Pattern::from_json(pattern_node));
    ZARVO_ASSIGN_OR_RETURN(Node content_node, node.require("content"));
    ZARVO_ASSIGN_OR_RETURN(std::string content, content_node.as_string());
    return std::make_unique<ReplaceDecoder>(std::move(pattern), std::move(content));
  }
  if (type == "BPEDecoder") {
    ZARVO_ASSIGN_OR_RETURN(std::string suffix, node.string_or("suffix", "</w>"));
    return std::make_unique<BpeDecoder>(std::move(suffix));
  }
  if (type == "Sequence") {
    // Checked before recursing, which bounds the stack a file can use. The outermost call has
    // depth 0, so eight nested sequences load and a ninth is refused.
    if (depth >= kMaxSequenceDepth) return node.error("Sequence nested too deeply");
    ZARVO_ASSIGN_OR_RETURN(Node list, node.require("decoders"));
    if (!list.is_array()) return list.error("expected an array");
    std::vector<std::unique_ptr<Decoder>> items;
    for (std::size_t i = 0; i < list.size(); ++i) {
      ZARVO_ASSIGN_OR_RETURN(auto item, make_decoder(list.at(i), depth + 1));
      items.push_back(std::move(item));
    }
    return std::make_unique<SequenceDecoder>(std::move(items));
  }
  return node.error(fmt::format("unsupported decoder `{}`", type));
}

}  // namespace zarvo::ai::tokenizer
