/*
 * Edits a UTF-8 text while keeping, for each of its bytes, the range of the original input it
 * stands for. The text and its ranges are parallel arrays, so each edit changes both by the same
 * number of bytes. Small edits work in place; the whole-text rewrites build new arrays from the
 * old ones and swap them in at the end, so offsets passed in refer to the text before the call.
 */
#include "ai/tokenizer/normalized.h"

#include <algorithm>

namespace zarvo::ai::tokenizer {

NormalizedString::NormalizedString(std::string_view text, std::size_t offset) : text_(text) {
  align_.resize(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t begin = pos;
    (void)base::decode_utf8(text, pos);
    Span span{static_cast<std::uint32_t>(offset + begin), static_cast<std::uint32_t>(offset + pos)};
    // Each byte of a character gets the whole character's range: with offset 10, the two bytes of
    // "é" both get {10, 12}, and an "a" after it gets {12, 13}.
    for (std::size_t i = begin; i < pos; ++i) align_[i] = span;
  }
}

Status NormalizedString::check_growth(std::size_t new_size) const {
  // The input length is measured from the first byte's start to the last byte's end. The min turns
  // a last end that lies before the first start into length 0 instead of wrapping. A span of 10
  // input bytes allows 10 * 64 + 4096 = 4736 bytes.
  std::size_t input = align_.empty() ? 0 : align_.back().end - std::min(align_.front().start, align_.back().end);
  std::size_t limit = input * kMaxGrowthFactor + kGrowthSlack;
  if (new_size <= limit) return ok();
  return make_errorf(ErrorKind::kInvalidInput,
                     "normalization would grow a text of {} bytes to {} bytes, past the limit of {} bytes", input,
                     new_size, limit);
}

NormalizedString NormalizedString::slice(std::size_t begin, std::size_t end) const {
  NormalizedString out;
  out.text_.assign(text_, begin, end - begin);
  // The ranges are copied unshifted, so they still point into the original input and not into the
  // slice.
  out.align_.assign(align_.begin() + static_cast<std::ptrdiff_t>(begin),
                    align_.begin() + static_cast<std::ptrdiff_t>(end));
  return out;
}

void NormalizedString::prepend(std::string_view s) {
  if (s.empty()) return;
  // An empty text has no character to borrow from, so the new bytes get {0, 0}.
  Span span{};
  if (!text_.empty()) {
    std::size_t pos = 0;
    (void)base::decode_utf8(text_, pos);
    span = {align_[0].start, align_[pos - 1].end};
  }
  text_.insert(0, s);
  align_.insert(align_.begin(), s.size(), span);
}

void NormalizedString::append(std::string_view s) {
  if (s.empty()) return;
  Span span{};
  if (!text_.empty()) {
    // Steps back over continuation bytes to the lead byte of the last character: in "aé" it goes
    // from 2 to 1.
    std::size_t last = text_.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(text_[last]) & 0xC0) == 0x80) --last;
    span = {align_[last].start, align_.back().end};
  }
  text_.append(s);
  align_.insert(align_.end(), s.size(), span);
}

void NormalizedString::replace_range(std::size_t begin, std::size_t end, std::string_view s) {
  // Read before the edit, while the offsets still match; it needs end > begin, since it looks at
  // the byte before end.
  Span span = original(begin, end);
  text_.replace(begin, end - begin, s);
  align_.erase(align_.begin() + static_cast<std::ptrdiff_t>(begin),
               align_.begin() + static_cast<std::ptrdiff_t>(end));
  align_.insert(align_.begin() + static_cast<std::ptrdiff_t>(begin), s.size(), span);
}

void NormalizedString::replace_all(const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                                   std::string_view s) {
  if (ranges.empty()) return;
  std::string out;
  std::vector<Span> align;
  out.reserve(text_.size());
  align.reserve(text_.size());
  std::size_t prev = 0;
  for (auto [b, e] : ranges) {
    // Copies the untouched text between matches. Unsorted or overlapping ranges would make b -
    // prev wrap around.
    out.append(text_, prev, b - prev);
    align.insert(align.end(), align_.begin() + static_cast<std::ptrdiff_t>(prev),
                 align_.begin() + static_cast<std::ptrdiff_t>(b));
    // The replacement is inserted where the match ends, so it belongs to
    // the character before that point: the match's last one, or for an
    // empty match the one before it (nothing at the very start).
    Span span = e > 0 ? align_[e - 1] : Span{};
    out.append(s);
    align.insert(align.end(), s.size(), span);
    prev = e;
  }
  out.append(text_, prev, std::string::npos);
  align.insert(align.end(), align_.begin() + static_cast<std::ptrdiff_t>(prev), align_.end());
  text_ = std::move(out);
  align_ = std::move(align);
}

void NormalizedString::rebuild(const std::vector<Segment>& segments) {
  std::string out;
  std::vector<Span> align;
  out.reserve(text_.size());
  align.reserve(text_.size());
  for (const auto& seg : segments) {
    // An empty segment is skipped along with its text, so it cannot be used to insert.
    if (seg.end <= seg.begin) continue;
    std::string_view old(text_.data() + seg.begin, seg.end - seg.begin);
    out.append(seg.text);
    if (old == seg.text) {
      align.insert(align.end(), align_.begin() + static_cast<std::ptrdiff_t>(seg.begin),
                   align_.begin() + static_cast<std::ptrdiff_t>(seg.end));
    } else {
      // Output characters take the ranges of the input characters in order;
      // extra ones share the last input character's range.
      std::vector<Span> inputs;
      std::size_t pos = seg.begin;
      while (pos < seg.end) {
        std::size_t begin = pos;
        (void)base::decode_utf8(text_, pos);
        // The clamp keeps a character that runs past the segment's end from taking ranges beyond
        // it.
        inputs.push_back(original(begin, std::min(pos, seg.end)));
      }
      std::size_t out_pos = 0;
      std::size_t index = 0;
      while (out_pos < seg.text.size()) {
        std::size_t begin = out_pos;
        (void)base::decode_utf8(seg.text, out_pos);
        // Rewriting "ab" as "xyz" gives x the range of a, and y and z that of b. The segment is
        // not empty here, so inputs has at least one entry.
        align.insert(align.end(), out_pos - begin, inputs[std::min(index, inputs.size() - 1)]);
        ++index;
      }
    }
  }
  text_ = std::move(out);
  align_ = std::move(align);
}

void NormalizedString::map_bytes(const std::string* const* table) {
  std::string out;
  std::vector<Span> align;
  out.reserve(text_.size() * 2);
  align.reserve(text_.size() * 2);
  for (std::size_t i = 0; i < text_.size(); ++i) {
    // The unsigned cast keeps bytes from 0x80 up from becoming negative indexes. An empty table
    // entry drops the byte and its range together.
    const std::string& s = *table[static_cast<unsigned char>(text_[i])];
    out.append(s);
    align.insert(align.end(), s.size(), align_[i]);
  }
  text_ = std::move(out);
  align_ = std::move(align);
}

}  // namespace zarvo::ai::tokenizer
