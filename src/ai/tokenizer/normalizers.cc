// Normalizers: text rewrites before splitting (Unicode forms, case, accents,
// BERT's cleaning, literal and pattern replacement).
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "ai/tokenizer/components.h"
#include "ai/tokenizer/regex.h"
#include "base/ascii.h"

namespace zarvo::ai::tokenizer {
namespace {

// BERT's "control" characters: Cc, Cf, Co and Cs, but not tab, newline and
// carriage return (which it treats as white space). Unassigned code points
// are not controls: they stay in the text and the model spells them as its
// unknown token.
bool is_bert_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      return false;
  }
}

bool is_nonspacing_mark(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK;
}

// General category M (Mn, Mc, Me).
bool is_combining_mark(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
      return true;
    default:
      return false;
  }
}

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_ascii(std::string_view s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

// Full lower-case mapping of one character, without context (a lone capital
// sigma becomes the medial form).
void lower_char(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char32_t>(base::ascii_lower(static_cast<char>(c))));
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 8) {
    out.push_back(c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U16_NEXT(dst, i, n, cp);
    out.push_back(static_cast<char32_t>(cp));
  }
}

enum class Form { kNfc, kNfd, kNfkc, kNfkd };

const icu::Normalizer2* normalizer_for(Form form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case Form::kNfc: n = icu::Normalizer2::getNFCInstance(status); break;
    case Form::kNfd: n = icu::Normalizer2::getNFDInstance(status); break;
    case Form::kNfkc: n = icu::Normalizer2::getNFKCInstance(status); break;
    case Form::kNfkd: n = icu::Normalizer2::getNFKDInstance(status); break;
  }
  return U_SUCCESS(status) ? n : nullptr;
}

bool is_compatibility(Form form) { return form == Form::kNfkc || form == Form::kNfkd; }
bool is_composing(Form form) { return form == Form::kNfc || form == Form::kNfkc; }

// One output character of a form and how it lines up with the input,
// counted in input characters: 0 takes the range of the next input
// character, -n takes it and drops the n input characters after it, a
// positive value is an inserted character that shares the range of the
// input consumed just before it.
struct Aligned {
  char32_t c;
  int change;
};

void append_utf16(icu::UnicodeString& out, const std::vector<Aligned>& chars) {
  for (const Aligned& a : chars) out.append(static_cast<UChar32>(a.c));
}

// Runs the form over the characters of one segment the way the form is
// defined (each character decomposed on its own, marks put in canonical
// order, then composed), keeping track of which input character each
// output character stands for. Marks that a composition or a reordering
// moves take the position of the input character they replace, as the
// reference library's alignment does.
std::vector<Aligned> align_form(const std::vector<char32_t>& input, Form form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* decompose = is_compatibility(form) ? icu::Normalizer2::getNFKDInstance(status)
                                                             : icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  std::vector<Aligned> chars;
  chars.reserve(input.size() + 4);
  if (U_FAILURE(status)) {
    // The caller sees that this is not the form's text and falls back.
    for (char32_t c : input) chars.push_back({c, 0});
    return chars;
  }
  icu::UnicodeString one;
  for (char32_t c : input) {
    // Nothing below U+00A0 decomposes, canonically or by compatibility.
    if (c < 0xA0) {
      chars.push_back({c, 0});
      continue;
    }
    one.setTo(static_cast<UChar32>(c));
    UErrorCode s = U_ZERO_ERROR;
    icu::UnicodeString d = decompose->normalize(one, s);
    if (U_FAILURE(s) || d.isEmpty()) {
      chars.push_back({c, 0});
      continue;
    }
    // The first character of a decomposition takes the input character's
    // place; the others are inserted after it.
    int change = 0;
    for (int32_t i = 0; i < d.length(); i = d.moveIndex32(i, 1)) {
      chars.push_back({static_cast<char32_t>(d.char32At(i)), change});
      change = 1;
    }
  }
  // Canonical order: a stable sort of each run of marks by combining class.
  for (std::size_t i = 1; i < chars.size(); ++i) {
    std::uint8_t cc = u_getCombiningClass(static_cast<UChar32>(chars[i].c));
    if (cc == 0) continue;
    std::size_t j = i;
    while (j > 0) {
      std::uint8_t prev = u_getCombiningClass(static_cast<UChar32>(chars[j - 1].c));
      if (prev == 0 || prev <= cc) break;
      std::swap(chars[j - 1], chars[j]);
      --j;
    }
  }
  if (!is_composing(form)) return chars;
  std::vector<Aligned> out;
  out.reserve(chars.size());
  std::ptrdiff_t starter = -1;
  int last_class = -1;  // class of the last character kept after the starter; -1: none yet
  for (const Aligned& a : chars) {
    int cc = u_getCombiningClass(static_cast<UChar32>(a.c));
    if (starter >= 0 && (last_class < 0 || (last_class > 0 && last_class < cc))) {
      UChar32 composed = nfc->composePair(static_cast<UChar32>(out[static_cast<std::size_t>(starter)].c),
                                          static_cast<UChar32>(a.c));
      if (composed >= 0) {
        Aligned& s = out[static_cast<std::size_t>(starter)];
        s.c = static_cast<char32_t>(composed);
        s.change += a.change - 1;
        continue;
      }
    }
    if (cc == 0) {
      starter = static_cast<std::ptrdiff_t>(out.size());
      last_class = -1;
    } else {
      last_class = cc;
    }
    out.push_back(a);
  }
  return out;
}

// Normalizes between the form's boundaries; each segment that changes is
// realigned character by character (align_form).
void apply_form(NormalizedString& text, Form form) {
  if (is_ascii(text.text())) return;
  const icu::Normalizer2* n = normalizer_for(form);
  if (n == nullptr) return;
  const std::string& s = text.text();
  const std::vector<Span>& align = text.alignments();
  std::string out;
  std::vector<Span> out_align;
  out.reserve(s.size() + s.size() / 4);
  out_align.reserve(s.size() + s.size() / 4);
  std::vector<char32_t> input;
  std::vector<std::size_t> starts;  // byte offset of each input character, plus the end
  std::size_t seg_begin = 0;
  std::size_t pos = 0;
  auto flush = [&](std::size_t end) {
    if (end <= seg_begin) return;
    std::string_view part(s.data() + seg_begin, end - seg_begin);
    auto keep = [&] {
      out.append(part);
      out_align.insert(out_align.end(), align.begin() + static_cast<std::ptrdiff_t>(seg_begin),
                       align.begin() + static_cast<std::ptrdiff_t>(end));
    };
    if (is_ascii(part)) {
      keep();
      seg_begin = end;
      return;
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(part.data(), static_cast<int32_t>(part.size())));
    if (n->isNormalized(u, status) && U_SUCCESS(status)) {
      keep();
      seg_begin = end;
      return;
    }
    status = U_ZERO_ERROR;
    icu::UnicodeString normalized = n->normalize(u, status);
    if (U_FAILURE(status)) {
      keep();
      seg_begin = end;
      return;
    }
    input.clear();
    starts.clear();
    for (std::size_t p = seg_begin; p < end;) {
      starts.push_back(p);
      input.push_back(base::decode_utf8(s, p).value_or(base::kReplacementChar));
    }
    starts.push_back(end);
    std::vector<Aligned> chars = align_form(input, form);
    icu::UnicodeString mine;
    append_utf16(mine, chars);
    if (mine != normalized) {
      // Not the form's own result (never expected): keep ICU's text, each
      // output character on the input characters in order.
      chars.clear();
      for (int32_t i = 0; i < normalized.length(); i = normalized.moveIndex32(i, 1))
        chars.push_back({static_cast<char32_t>(normalized.char32At(i)), 0});
    }
    std::size_t next = 0;  // next input character to take
    for (const Aligned& a : chars) {
      Span span{};
      if (a.change > 0 || next >= input.size()) {
        std::size_t before = next > 0 ? starts[next] : seg_begin;
        if (before > 0) span = align[before - 1];
      } else {
        span = align[starts[next]];
        next = std::min(input.size(), next + 1 + static_cast<std::size_t>(a.change < 0 ? -a.change : 0));
      }
      std::size_t at = out.size();
      base::append_utf8(out, a.c);
      out_align.insert(out_align.end(), out.size() - at, span);
    }
    seg_begin = end;
  };
  while (pos < s.size()) {
    std::size_t begin = pos;
    auto c = base::decode_utf8(s, pos);
    if (begin > seg_begin && n->hasBoundaryBefore(static_cast<UChar32>(c.value_or(0xFFFD)))) flush(begin);
  }
  flush(s.size());
  text.assign(std::move(out), std::move(out_align));
}

void strip_nonspacing_marks(NormalizedString& text) {
  text.map_chars([](char32_t c, std::u32string& out) {
    if (!is_nonspacing_mark(c)) out.push_back(c);
  });
}

void lowercase(NormalizedString& text) {
  text.map_chars([](char32_t c, std::u32string& out) { lower_char(c, out); });
}

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean_text, bool chinese, bool strip_accents, bool lowercase)
      : clean_text_(clean_text), chinese_(chinese), strip_accents_(strip_accents), lowercase_(lowercase) {}

  Status normalize(NormalizedString& text) const override {
    if (clean_text_ || chinese_) {
      text.map_chars([this](char32_t c, std::u32string& out) {
        if (clean_text_) {
          // Controls go before white space is looked at: \x0b, \x0c and U+0085
          // are both, and they are dropped, not turned into a space.
          if (c == 0 || c == 0xFFFD || is_bert_control(c)) return;
          if (c == '\t' || c == '\n' || c == '\r' || base::is_whitespace(c)) {
            out.push_back(' ');
            return;
          }
        }
        if (chinese_ && is_chinese_char(c)) {
          out.push_back(' ');
          out.push_back(c);
          out.push_back(' ');
          return;
        }
        out.push_back(c);
      });
    }
    if (strip_accents_ && !is_ascii(text.text())) {
      apply_form(text, Form::kNfd);
      strip_nonspacing_marks(text);
    }
    if (lowercase_) lowercase(text);
    return ok();
  }

 private:
  bool clean_text_, chinese_, strip_accents_, lowercase_;
};

class FormNormalizer final : public Normalizer {
 public:
  explicit FormNormalizer(Form form) : form_(form) {}
  Status normalize(NormalizedString& text) const override {
    apply_form(text, form_);
    return ok();
  }

 private:
  Form form_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  Status normalize(NormalizedString& text) const override {
    lowercase(text);
    return ok();
  }
};

// Unlike BERT's accent stripping, this one drops every combining mark.
class StripAccentsNormalizer final : public Normalizer {
 public:
  Status normalize(NormalizedString& text) const override {
    text.map_chars([](char32_t c, std::u32string& out) {
      if (!is_combining_mark(c)) out.push_back(c);
    });
    return ok();
  }
};

class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  Status normalize(NormalizedString& text) const override {
    const std::string& s = text.text();
    std::size_t begin = 0;
    std::size_t end = s.size();
    if (left_) {
      while (begin < end) {
        std::size_t pos = begin;
        auto c = base::decode_utf8(s, pos);
        if (!c || !base::is_whitespace(*c)) break;
        begin = pos;
      }
    }
    if (right_) {
      while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t pos = start;
        auto c = base::decode_utf8(s, pos);
        if (!c || !base::is_whitespace(*c)) break;
        end = start;
      }
    }
    if (begin != 0 || end != s.size()) text = text.slice(begin, end);
    return ok();
  }

 private:
  bool left_, right_;
};

class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  Status normalize(NormalizedString& text) const override {
    std::vector<std::pair<std::size_t, std::size_t>> matches;
    ZARVO_TRY(pattern_.find_all(text.text(), matches));
    std::size_t size = text.size();
    for (auto [b, e] : matches) size += content_.size() - (e - b);
    ZARVO_TRY(text.check_growth(size));
    text.replace_all(matches, content_);
    return ok();
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prepend) : prepend_(std::move(prepend)) {}
  Status normalize(NormalizedString& text) const override {
    if (text.empty()) return ok();
    ZARVO_TRY(text.check_growth(text.size() + prepend_.size()));
    text.prepend(prepend_);
    return ok();
  }

 private:
  std::string prepend_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> items) : items_(std::move(items)) {}
  Status normalize(NormalizedString& text) const override {
    for (const auto& n : items_) {
      ZARVO_TRY(n->normalize(text));
      ZARVO_TRY(text.check_growth(text.size()));
    }
    return ok();
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> items_;
};

}  // namespace

Result<std::unique_ptr<Normalizer>> make_normalizer(const Node& node, int depth) {
  ZARVO_ASSIGN_OR_RETURN(std::string type, node.type_tag());
  if (type == "BertNormalizer") {
    ZARVO_ASSIGN_OR_RETURN(bool clean, node.bool_or("clean_text", true));
    ZARVO_ASSIGN_OR_RETURN(bool chinese, node.bool_or("handle_chinese_chars", true));
    ZARVO_ASSIGN_OR_RETURN(bool lower, node.bool_or("lowercase", true));
    ZARVO_ASSIGN_OR_RETURN(bool strip, node.bool_or("strip_accents", lower));
    return std::make_unique<BertNormalizer>(clean, chinese, strip, lower);
  }
  if (type == "NFC") return std::make_unique<FormNormalizer>(Form::kNfc);
  if (type == "NFD") return std::make_unique<FormNormalizer>(Form::kNfd);
  if (type == "NFKC") return std::make_unique<FormNormalizer>(Form::kNfkc);
  if (type == "NFKD") return std::make_unique<FormNormalizer>(Form::kNfkd);
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
  if (type == "Strip") {
    ZARVO_ASSIGN_OR_RETURN(bool left, node.bool_or("strip_left", true));
    ZARVO_ASSIGN_OR_RETURN(bool right, node.bool_or("strip_right", true));
    return std::make_unique<StripNormalizer>(left, right);
  }
  if (type == "Replace") {
    ZARVO_ASSIGN_OR_RETURN(Node pattern_node, node.require("pattern"));
    ZARVO_ASSIGN_OR_RETURN(Pattern pattern, Pattern::from_json(pattern_node));
    ZARVO_ASSIGN_OR_RETURN(Node content_node, node.require("content"));
    ZARVO_ASSIGN_OR_RETURN(std::string content, content_node.as_string());
    return std::make_unique<ReplaceNormalizer>(std::move(pattern), std::move(content));
  }
  if (type == "Prepend") {
    ZARVO_ASSIGN_OR_RETURN(Node p, node.require("prepend"));
    ZARVO_ASSIGN_OR_RETURN(std::string prepend, p.as_string());
    return std::make_unique<PrependNormalizer>(std::move(prepend));
  }
  if (type == "Sequence") {
    if (depth >= kMaxSequenceDepth) return node.error("Sequence nested too deeply");
    ZARVO_ASSIGN_OR_RETURN(Node list, node.require("normalizers"));
    if (!list.is_array()) return list.error("expected an array");
    std::vector<std::unique_ptr<Normalizer>> items;
    for (std::size_t i = 0; i < list.size(); ++i) {
      ZARVO_ASSIGN_OR_RETURN(auto item, make_normalizer(list.at(i), depth + 1));
      items.push_back(std::move(item));
    }
    return std::make_unique<SequenceNormalizer>(std::move(items));
  }
  return node.error(fmt::format("unsupported normalizer `{}`", type));
}

}  // namespace zarvo::ai::tokenizer
