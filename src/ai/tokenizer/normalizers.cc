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

bool is_other_category(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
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

// Normalizes between the form's boundaries, so each output character keeps
// the original range of the few input characters it came from.
void apply_form(NormalizedString& text, Form form) {
  if (is_ascii(text.text())) return;
  const icu::Normalizer2* n = normalizer_for(form);
  if (n == nullptr) return;
  const std::string& s = text.text();
  std::vector<NormalizedString::Segment> segments;
  std::size_t seg_begin = 0;
  std::size_t pos = 0;
  auto flush = [&](std::size_t end) {
    if (end <= seg_begin) return;
    std::string_view part(s.data() + seg_begin, end - seg_begin);
    std::string out;
    if (is_ascii(part)) {
      out.assign(part);
    } else {
      UErrorCode status = U_ZERO_ERROR;
      icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(part.data(), static_cast<int32_t>(part.size())));
      icu::UnicodeString normalized = n->normalize(u, status);
      if (U_FAILURE(status)) out.assign(part);
      else normalized.toUTF8String(out);
    }
    segments.push_back({seg_begin, end, std::move(out)});
    seg_begin = end;
  };
  while (pos < s.size()) {
    std::size_t begin = pos;
    auto c = base::decode_utf8(s, pos);
    if (begin > seg_begin && n->hasBoundaryBefore(static_cast<UChar32>(c.value_or(0xFFFD))))
      flush(begin);
  }
  flush(s.size());
  text.rebuild(segments);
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
          if (c == 0 || c == 0xFFFD) return;
          bool ws = c == '\t' || c == '\n' || c == '\r' || base::is_whitespace(c);
          if (ws) {
            out.push_back(' ');
            return;
          }
          if (c >= 0x80 || c < 0x20 || c == 0x7F) {
            if (is_other_category(c)) return;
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
    if (!text.empty()) text.prepend(prepend_);
    return ok();
  }

 private:
  std::string prepend_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> items) : items_(std::move(items)) {}
  Status normalize(NormalizedString& text) const override {
    for (const auto& n : items_) ZARVO_TRY(n->normalize(text));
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
