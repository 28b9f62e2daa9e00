/*
 * Cuts added tokens out of text and loads their definitions from JSON. Loading fills the token
 * list first, then builds the id and content maps and hands each token to one of two matchers.
 * Those matchers hold pointers into the list, so it must not grow or be copied once they are
 * built. When text is split, plain pieces are scanned for matches, and each match then passes its
 * token's word-boundary and stripping rules before the piece is sliced.
 */
#include "ai/tokenizer/added_vocabulary.h"

#include <algorithm>

namespace zarvo::ai::tokenizer {
namespace {

bool is_word_char(char32_t c) { return base::is_alphanumeric(c) || c == '_'; }

// `s` must not be empty, since `size() - 1` would wrap; split() checks `start == 0` first.
char32_t last_char(std::string_view s) {
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  return base::decode_utf8(s, pos).value_or(base::kReplacementChar);
}

char32_t first_char(std::string_view s) {
  std::size_t pos = 0;
  return base::decode_utf8(s, pos).value_or(base::kReplacementChar);
}

// Start of the run of white space that ends `s`.
std::size_t trailing_space_start(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    auto c = base::decode_utf8(s, pos);
    // An ill-formed sequence ends the run just as a visible character does.
    if (!c || !base::is_whitespace(*c)) break;
    end = start;
  }
  return end;
}

// Length of the run of white space that starts `s`.
std::size_t leading_space_length(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    auto c = base::decode_utf8(s, next);
    if (!c || !base::is_whitespace(*c)) break;
    pos = next;
  }
  return pos;
}

}  // namespace

void AddedTokenMatcher::add(std::string pattern, const AddedToken* token) {
  // A normalizer may reduce a pattern to nothing; a zero-length match would keep find() at the
  // same position forever.
  if (pattern.empty()) return;
  first_bytes_.set(static_cast<unsigned char>(pattern[0]));
  if (std::find(lengths_.begin(), lengths_.end(), pattern.size()) == lengths_.end()) {
    lengths_.push_back(pattern.size());
    std::sort(lengths_.begin(), lengths_.end(), std::greater<>());
  }
  by_text_.emplace(std::move(pattern), token);
}

// Tries one hash lookup per distinct length, and only where the byte can start a pattern. With
// patterns "<a>" and "<a><b>", the text "x<a>" skips 'x', rules out length 6 and yields the range
// 1 to 4.
std::vector<AddedTokenMatcher::Match> AddedTokenMatcher::find(std::string_view text) const {
  std::vector<Match> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!first_bytes_.test(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    const AddedToken* token = nullptr;
    std::size_t len = 0;
    for (std::size_t l : lengths_) {
      // substr() would clamp a length that runs past the end, and a shorter pattern could then
      // match with the wrong `len`.
      if (l > text.size() - i) continue;
      auto it = by_text_.find(text.substr(i, l));
      if (it != by_text_.end()) {
        token = it->second;
        len = l;
        break;
      }
    }
    if (token == nullptr) {
      ++i;
      continue;
    }
    out.push_back({i, i + len, token});
    i += len;
  }
  return out;
}

void AddedTokenMatcher::split(std::vector<Piece>& pieces) const {
  if (empty()) return;
  std::vector<Piece> out;
  out.reserve(pieces.size());
  for (auto& piece : pieces) {
    // Text that was already cut out as a token is never searched again, so a second matcher can
    // run over the pieces left by a first.
    if (piece.added_id >= 0 || piece.text.empty()) {
      out.push_back(std::move(piece));
      continue;
    }
    const std::string& s = piece.text.text();
    auto matches = find(s);
    if (matches.empty()) {
      out.push_back(std::move(piece));
      continue;
    }
    std::size_t done = 0;
    for (const Match& m : matches) {
      std::size_t start = m.begin;
      std::size_t stop = m.end;
      const AddedToken& t = *m.token;
      // The text's edges and any character other than an alphanumeric or '_' count as a boundary.
      // A refused match stays in the plain text around it.
      if (t.single_word) {
        bool space_before = start == 0 || !is_word_char(last_char(std::string_view(s).substr(0, start)));
        bool space_after = stop == s.size() || !is_word_char(first_char(std::string_view(s).substr(stop)));
        if (!space_before || !space_after) continue;
      }
      // In "hi  <t> x", a token "<t>" with both flags widens from 4..7 to 2..8, giving "hi", "
      // <t> " and "x". `done` keeps it from taking space that an earlier token already holds.
      if (t.lstrip) start = std::max(trailing_space_start(std::string_view(s).substr(0, start)), done);
      if (t.rstrip) stop += leading_space_length(std::string_view(s).substr(stop));
      if (start < done) continue;  // swallowed by the previous token's stripping
      if (done < start) out.push_back({piece.text.slice(done, start), -1});
      out.push_back({piece.text.slice(start, stop), static_cast<std::int64_t>(t.id)});
      done = stop;
    }
    if (done < s.size()) out.push_back({piece.text.slice(done, s.size()), -1});
  }
  pieces = std::move(out);
}

Result<AddedVocabulary> AddedVocabulary::from_json(const Node& node, const Normalizer* normalizer) {
  AddedVocabulary v;
  if (node.is_null()) return v;
  if (!node.is_array()) return node.error("expected an array");
  v.tokens_.reserve(node.size());
  for (std::size_t i = 0; i < node.size(); ++i) {
    Node item = node.at(i);
    AddedToken t;
    ZARVO_ASSIGN_OR_RETURN(Node id, item.require("id"));
    ZARVO_ASSIGN_OR_RETURN(std::uint64_t id_value, id.as_uint((1u << 24) - 1));
    t.id = static_cast<std::uint32_t>(id_value);
    ZARVO_ASSIGN_OR_RETURN(Node content, item.require("content"));
    ZARVO_ASSIGN_OR_RETURN(t.content, content.as_string());
    if (t.content.empty()) return content.error("empty added token");
    ZARVO_ASSIGN_OR_RETURN(t.single_word, item.bool_or("single_word", false));
    ZARVO_ASSIGN_OR_RETURN(t.lstrip, item.bool_or("lstrip", false));
    ZARVO_ASSIGN_OR_RETURN(t.rstrip, item.bool_or("rstrip", false));
    ZARVO_ASSIGN_OR_RETURN(t.special, item.bool_or("special", false));
    // Without an explicit flag, special tokens match the raw text and the others the normalized
    // text.
    ZARVO_ASSIGN_OR_RETURN(t.normalized, item.bool_or("normalized", !t.special));
    v.tokens_.push_back(std::move(t));
  }
  // The matchers take addresses of elements, so this pass waits until the list is complete.
  for (std::size_t i = 0; i < v.tokens_.size(); ++i) {
    const AddedToken& t = v.tokens_[i];
    // emplace() keeps the first entry, so among duplicate ids or contents the earliest token wins.
    v.by_id_.emplace(t.id, i);
    v.by_content_.emplace(t.content, i);
    if (t.normalized && normalizer != nullptr) {
      NormalizedString pattern(t.content, 0);
      ZARVO_TRY(normalizer->normalize(pattern));
      v.normalized_.add(pattern.text(), &t);
    } else if (t.normalized) {
      v.normalized_.add(t.content, &t);
    } else {
      v.raw_.add(t.content, &t);
    }
  }
  return v;
}

const AddedToken* AddedVocabulary::by_id(std::uint32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &tokens_[it->second];
}

const AddedToken* AddedVocabulary::by_content(std::string_view content) const {
  auto it = by_content_.find(content);
  return it == by_content_.end() ? nullptr : &tokens_[it->second];
}

}  // namespace zarvo::ai::tokenizer
