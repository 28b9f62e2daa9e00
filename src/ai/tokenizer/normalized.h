// Text on its way through normalization and splitting, with the range of the
// original input every byte came from, so token offsets point at the caller's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unicode.h"

namespace zarvo::ai::tokenizer {

struct Span {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

class NormalizedString {
 public:
  NormalizedString() = default;
  // `text` taken as is, starting at `offset` of the original input.
  NormalizedString(std::string_view text, std::size_t offset);

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  // Original range of the bytes [begin, end) of the text (end > begin).
  Span original(std::size_t begin, std::size_t end) const {
    return {align_[begin].start, align_[end - 1].end};
  }

  NormalizedString slice(std::size_t begin, std::size_t end) const;

  // Normalizers may grow a text to this many times the length of the input
  // it stands for (plus a little, for very short texts). The published forms
  // grow a text a few times at most (NFKD of U+FDFA: eleven), while a file
  // could chain rewrites that double it again and again.
  static constexpr std::size_t kMaxGrowthFactor = 64;
  static constexpr std::size_t kGrowthSlack = 4096;
  // Refuses a rewrite that would make the text `new_size` bytes long when
  // that is past the bound.
  Status check_growth(std::size_t new_size) const;

  // The original range of each byte of the text.
  const std::vector<Span>& alignments() const { return align_; }
  // Replaces the text; `align` holds the original range of each new byte.
  void assign(std::string text, std::vector<Span> align) {
    text_ = std::move(text);
    align_ = std::move(align);
  }

  // Rewrites the text one character at a time: `fn(c, out)` appends what `c`
  // becomes (nothing removes it); new characters keep the range of `c`.
  template <typename Fn>
  void map_chars(Fn&& fn);

  // Prepends `s`, taking the range of the first character.
  void prepend(std::string_view s);
  // Appends `s`, taking the range of the last character.
  void append(std::string_view s);

  // Replaces the text of [begin, end) with `s`; the new bytes share the whole range.
  void replace_range(std::size_t begin, std::size_t end, std::string_view s);
  // Replaces each of the sorted, disjoint byte ranges with `s` (an empty
  // range inserts it); the new bytes take the range of the character before
  // the range's end.
  void replace_all(const std::vector<std::pair<std::size_t, std::size_t>>& ranges, std::string_view s);
  // Replaces the text with segments of new text, each spanning the original
  // range of the bytes [begin, end) it replaces; segments must cover the text in order.
  struct Segment {
    std::size_t begin;
    std::size_t end;
    std::string text;
  };
  void rebuild(const std::vector<Segment>& segments);
  // Replaces every byte b with table[b]; the new text keeps each byte's range.
  void map_bytes(const std::string* const* table);

 private:
  std::string text_;
  std::vector<Span> align_;  // one per byte of text_
};

template <typename Fn>
void NormalizedString::map_chars(Fn&& fn) {
  std::string out;
  std::vector<Span> align;
  out.reserve(text_.size());
  align.reserve(text_.size());
  std::u32string produced;
  std::size_t pos = 0;
  while (pos < text_.size()) {
    std::size_t begin = pos;
    auto c = base::decode_utf8(text_, pos);
    Span span{align_[begin].start, align_[pos - 1].end};
    produced.clear();
    fn(c.value_or(base::kReplacementChar), produced);
    for (char32_t p : produced) {
      std::size_t before = out.size();
      base::append_utf8(out, p);
      align.insert(align.end(), out.size() - before, span);
    }
  }
  text_ = std::move(out);
  align_ = std::move(align);
}

// One piece of split text: either plain text still to be tokenized, or an
// added token matched already (its id).
struct Piece {
  NormalizedString text;
  std::int64_t added_id = -1;
};

}  // namespace zarvo::ai::tokenizer
