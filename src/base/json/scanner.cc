/*
 * Walks JSON text with a single cursor, `index_`, either decoding strings and numbers or skipping
 * a whole value while checking its syntax. The `parse_` methods for strings and numbers build
 * results; their `ignore_` counterparts move over the same kinds of token and build nothing.
 * String methods start just after the opening quote and number methods just after any minus sign,
 * so the caller must have consumed those. Line and column aren't tracked during the scan but
 * counted from the start of the text when an error needs them.
 */
#include "base/json/scanner.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/ascii.h"

namespace zarvo::json {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Does no range check: the callers pass neither surrogates nor values above 0x10FFFF. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t cp;
    // Smallest code point that needs this sequence length. A lower result is an overlong form: C0
    // 80 decodes to 0, below 0x80, and is refused.
    std::uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
      extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
      // Reached by a continuation byte with no lead byte (0x80 to 0xBF) and by 0xF8 and above,
      // which start no sequence.
      return false;
    }
    // The last continuation byte sits at i + extra, so that index must be inside the text. A
    // three-byte lead at index 1 of a 3-byte string needs index 3 and fails.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::string_view syntax_message(Syntax code) {
  switch (code) {
    case Syntax::kEofWhileParsingList: return "EOF while parsing a list";
    case Syntax::kEofWhileParsingObject: return "EOF while parsing an object";
    case Syntax::kEofWhileParsingString: return "EOF while parsing a string";
    case Syntax::kEofWhileParsingValue: return "EOF while parsing a value";
    case Syntax::kExpectedColon: return "expected `:`";
    case Syntax::kExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::kExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::kExpectedSomeIdent: return "expected ident";
    case Syntax::kExpectedSomeValue: return "expected value";
    case Syntax::kInvalidEscape: return "invalid escape";
    case Syntax::kInvalidNumber: return "invalid number";
    case Syntax::kNumberOutOfRange: return "number out of range";
    case Syntax::kInvalidUnicodeCodePoint: return "invalid unicode code point";
    case Syntax::kControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::kKeyMustBeAString: return "key must be a string";
    case Syntax::kLoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Syntax::kTrailingComma: return "trailing comma";
    case Syntax::kTrailingCharacters: return "trailing characters";
    case Syntax::kUnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::kRecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "syntax error";
}

Unexpected Number::unexpected() const {
  Unexpected u;
  switch (kind) {
    case Kind::kUnsigned:
      u.kind = Unexpected::Kind::kUnsigned;
      // The local `u` hides the member of the same name, hence `this->`.
      u.unsigned_value = this->u;
      break;
    case Kind::kSigned:
      u.kind = Unexpected::Kind::kSigned;
      u.signed_value = i;
      break;
    case Kind::kFloat:
      u.kind = Unexpected::Kind::kFloat;
      u.float_value = f;
      break;
  }
  return u;
}

double Number::as_double() const {
  switch (kind) {
    // Integers beyond 2^53 may not be exact as a double and are rounded here.
    case Kind::kUnsigned: return static_cast<double>(u);
    case Kind::kSigned: return static_cast<double>(i);
    case Kind::kFloat: return f;
  }
  return f;
}

// Returns the next character without consuming it, or a negative value at the end of the text.
// Callers that accept the character must still eat it.
int Scanner::parse_whitespace() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++index_;
  }
  return peek();
}

ReadError Scanner::positioned(std::string message, std::size_t index) const {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t k = 0; k < index && k < text_.size(); ++k) {
    if (text_[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return ReadError{std::move(message), line, column};
}

ReadError Scanner::at(Syntax code, std::size_t index) const {
  return positioned(std::string(syntax_message(code)), index);
}

// Gives an error made without a position the current cursor's. One that already has a line is
// returned unchanged, so the position set first survives repeated calls.
ReadError Scanner::fix_position(ReadError e) const {
  if (e.line != 0) return e;
  return positioned(std::move(e.message), index_);
}

// Matches what is left of a literal whose first letter the caller has consumed, such as "ull"
// after 'n'. Text ending after "nul" gives the end-of-input error, "nulx" the identifier error.
ScanResult<void> Scanner::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = next_char();
    if (c < 0) return std::unexpected(error(Syntax::kEofWhileParsingValue));
    if (c != static_cast<unsigned char>(expected)) {
      return std::unexpected(error(Syntax::kExpectedSomeIdent));
    }
  }
  return {};
}

// Stops in front of a quote, a backslash, a control byte or the end of the text and leaves it
// unconsumed for the caller. Bytes from 0x80 up are passed over here without a UTF-8 check.
void Scanner::skip_to_escape() {
  while (index_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[index_]);
    if (c == '"' || c == '\\' || c < 0x20) return;
    ++index_;
  }
}

ScanResult<void> Scanner::parse_str(std::string& out) {
  out.clear();
  // First byte not yet copied to `out`. Plain text is copied in whole runs: for ab\ncd" the run
  // "ab" is added, then the decoded newline, then "cd" at the closing quote.
  std::size_t start = index_;
  for (;;) {
    skip_to_escape();
    if (index_ == text_.size()) return std::unexpected(error(Syntax::kEofWhileParsingString));
    const char c = text_[index_];
    if (c == '"') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      // Checked once on the finished string. Decoded escapes are already well formed, so a failure
      // comes from the raw bytes of the input.
      if (!valid_utf8(out)) return std::unexpected(error(Syntax::kInvalidUnicodeCodePoint));
      return {};
    }
    if (c == '\\') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      if (auto s = parse_escape(out); !s) return s;
      // The next run begins after the escape; with the old start its raw characters would be
      // copied as well.
      start = index_;
    } else {
      ++index_;
      return std::unexpected(error(Syntax::kControlCharacterWhileParsingString));
    }
  }
}

ScanResult<void> Scanner::parse_escape(std::string& out) {
  const int c = next_char();
  switch (c) {
    case -1: return std::unexpected(error(Syntax::kEofWhileParsingString));
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': return parse_unicode_escape(out);
    default: return std::unexpected(error(Syntax::kInvalidEscape));
  }
  return {};
}

ScanResult<std::uint16_t> Scanner::decode_hex_escape() {
  // Moves to the end of the text when fewer than four characters are left, so the error refers to
  // the end of input.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return std::unexpected(error(Syntax::kEofWhileParsingString));
  }
  std::uint32_t value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int digit = base::hex_digit_value(text_[index_ + static_cast<std::size_t>(k)]);
    // A bad digit doesn't stop the loop: the cursor first moves past all four characters, then the
    // error is raised and the partial value dropped.
    if (digit < 0) ok = false;
    value = (value << 4) | static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
  }
  index_ += 4;
  if (!ok) return std::unexpected(error(Syntax::kInvalidEscape));
  return static_cast<std::uint16_t>(value);
}

ScanResult<void> Scanner::parse_unicode_escape(std::string& out) {
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(first.error());
  const std::uint32_t n1 = *first;
  // 0xDC00 to 0xDFFF is the second half of a surrogate pair and can't come first.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
    return std::unexpected(error(Syntax::kLoneLeadingSurrogateInHexEscape));
  }
  // Outside 0xD800 to 0xDBFF the four digits are a complete code point, so no second escape is
  // read.
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    const int c = peek();
    if (c < 0) return std::unexpected(error(Syntax::kEofWhileParsingString));
    eat();
    if (c != expected) return std::unexpected(error(Syntax::kUnexpectedEndOfHexEscape));
  }
  auto second = decode_hex_escape();
  if (!second) return std::unexpected(second.error());
  const std::uint32_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) {
    return std::unexpected(error(Syntax::kLoneLeadingSurrogateInHexEscape));
  }
  // Each half carries 10 bits. For D83D DE00 that is 0x3D << 10 | 0x200 = 0xF600, and adding
  // 0x10000 gives U+1F600.
  append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

// Reads the digits after an optional minus sign that the caller has consumed and reports through
// `positive`. Integers without a sign come back as kUnsigned and negative ones as kSigned; those
// that don't fit, and anything with a fraction or exponent, come back as kFloat.
ScanResult<Number> Scanner::parse_number(bool positive) {
  const std::size_t start = index_;
  const int first = next_char();
  if (first < 0) return std::unexpected(error(Syntax::kEofWhileParsingValue));
  if (first == '0') {
    // A leading zero must stand alone: "0" and "0.5" pass, "01" doesn't.
    if (is_digit(peek_or_null())) return std::unexpected(peek_error(Syntax::kInvalidNumber));
  } else if (is_digit(first)) {
    while (is_digit(peek_or_null())) eat();
  } else {
    return std::unexpected(error(Syntax::kInvalidNumber));
  }
  bool is_float = false;
  if (peek_or_null() == '.') {
    is_float = true;
    eat();
    bool any_digit = false;
    while (is_digit(peek_or_null())) {
      eat();
      any_digit = true;
    }
    if (!any_digit) {
      // At least one digit must follow the point: "1." at the end of the text is an end-of-input
      // error, "1.x" an invalid number.
      return std::unexpected(
          peek_error(peek() < 0 ? Syntax::kEofWhileParsingValue : Syntax::kInvalidNumber));
    }
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    is_float = true;
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat();
    const int d = next_char();
    if (d < 0) return std::unexpected(error(Syntax::kEofWhileParsingValue));
    if (!is_digit(d)) return std::unexpected(error(Syntax::kInvalidNumber));
    while (is_digit(peek_or_null())) eat();
  }
  const std::string_view digits = text_.substr(start, index_ - start);
  Number n;
  if (!is_float) {
    std::uint64_t significand = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), significand);
    // from_chars fails above 2^64 - 1, and such an integer falls through to the strtod path:
    // 18446744073709551616 becomes a float.
    if (res.ec == std::errc()) {
      if (positive) {
        n.kind = Number::Kind::kUnsigned;
        n.u = significand;
        return n;
      }
      // -0 and magnitudes beyond the signed range become floats.
      if (significand != 0 &&
          significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Number::Kind::kSigned;
        // Negates in unsigned arithmetic, so a magnitude of 2^63 gives the smallest int64 without
        // forming +2^63, which int64 can't hold.
        n.i = static_cast<std::int64_t>(0 - significand);
        return n;
      }
      n.kind = Number::Kind::kFloat;
      // For "-0" this yields -0.0, so the sign isn't lost as it would be in an integer.
      n.f = -static_cast<double>(significand);
      return n;
    }
  }
  // strtod needs a terminated string, and `digits` is a view into the middle of the text. The copy
  // also puts back the sign the caller consumed.
  std::string literal = positive ? "" : "-";
  literal.append(digits);
  const double value = std::strtod(literal.c_str(), nullptr);
  // strtod returns infinity on overflow, so "1e400" is refused; a value too small for a double
  // passes as zero or a tiny number.
  if (value == std::numeric_limits<double>::infinity() ||
      value == -std::numeric_limits<double>::infinity()) {
    return std::unexpected(error(Syntax::kNumberOutOfRange));
  }
  n.kind = Number::Kind::kFloat;
  n.f = value;
  return n;
}

// Consumes the colon only on success, so any other character is still unread when the error is
// built.
ScanResult<void> Scanner::parse_object_colon() {
  const int c = parse_whitespace();
  if (c == ':') {
    eat();
    return {};
  }
  if (c >= 0) return std::unexpected(peek_error(Syntax::kExpectedColon));
  return std::unexpected(peek_error(Syntax::kEofWhileParsingObject));
}

// Skips to just after the closing quote and checks only escapes and control bytes. UTF-8 validity
// is tested in `parse_str`, not here.
ScanResult<void> Scanner::ignore_str() {
  for (;;) {
    skip_to_escape();
    if (index_ == text_.size()) return std::unexpected(error(Syntax::kEofWhileParsingString));
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c != '\\') return std::unexpected(error(Syntax::kControlCharacterWhileParsingString));
    ++index_;
    if (auto s = ignore_escape(); !s) return s;
  }
}

ScanResult<void> Scanner::ignore_escape() {
  const int c = next_char();
  switch (c) {
    case -1: return std::unexpected(error(Syntax::kEofWhileParsingString));
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return {};
    // Checks for four hex digits and no more; the pairing of surrogates is a matter for
    // `parse_unicode_escape`.
    case 'u': {
      auto hex = decode_hex_escape();
      if (!hex) return std::unexpected(hex.error());
      return {};
    }
    default: return std::unexpected(error(Syntax::kInvalidEscape));
  }
}

ScanResult<void> Scanner::ignore_integer() {
  // At the end of the text 0 stands for "no character". It matches neither digit branch, so a lone
  // "-" ends as an invalid number.
  const int first = index_ < text_.size() ? next_char() : 0;
  if (first == '0') {
    if (is_digit(peek_or_null())) return std::unexpected(peek_error(Syntax::kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek_or_null())) eat();
  } else {
    return std::unexpected(error(Syntax::kInvalidNumber));
  }
  if (peek_or_null() == '.') return ignore_decimal();
  if (peek_or_null() == 'e' || peek_or_null() == 'E') return ignore_exponent();
  return {};
}

// Called with the cursor on the point, which is why it eats one character unchecked;
// `ignore_exponent` relies on standing at the 'e' in the same way.
ScanResult<void> Scanner::ignore_decimal() {
  eat();
  bool any_digit = false;
  while (is_digit(peek_or_null())) {
    eat();
    any_digit = true;
  }
  if (!any_digit) return std::unexpected(peek_error(Syntax::kInvalidNumber));
  if (peek_or_null() == 'e' || peek_or_null() == 'E') return ignore_exponent();
  return {};
}

ScanResult<void> Scanner::ignore_exponent() {
  eat();
  if (peek_or_null() == '+' || peek_or_null() == '-') eat();
  const int d = index_ < text_.size() ? next_char() : 0;
  if (!is_digit(d)) return std::unexpected(error(Syntax::kInvalidNumber));
  while (is_digit(peek_or_null())) eat();
  return {};
}

// Iterative, so deep values cost no stack; the depth is still counted.
ScanResult<void> Scanner::ignore_value(std::size_t max_depth) {
  std::string outer;  // frames enclosing `current`
  char current = 0;   // innermost open '[' or '{', 0 at top level
  for (;;) {
    const int c = parse_whitespace();
    if (c < 0) return std::unexpected(peek_error(Syntax::kEofWhileParsingValue));
    // Stays 0 for a scalar. For a bracket it holds the container just opened, and `scalar` keeps
    // its default success.
    char opened = 0;
    ScanResult<void> scalar;
    switch (c) {
      case 'n': eat(); scalar = parse_ident("ull"); break;
      case 't': eat(); scalar = parse_ident("rue"); break;
      case 'f': eat(); scalar = parse_ident("alse"); break;
      case '-': eat(); scalar = ignore_integer(); break;
      case '"': eat(); scalar = ignore_str(); break;
      case '[':
      case '{':
        // The new level sits below every enclosing one still open.
        if (outer.size() + (current != 0 ? 1 : 0) + 1 > max_depth) {
          // With max_depth 2, the third bracket of "[[[" finds one frame in `outer` and one in
          // `current`, so 1 + 1 + 1 = 3 exceeds the limit.
          return std::unexpected(peek_error(Syntax::kRecursionLimitExceeded));
        }
        if (current != 0) outer.push_back(current);
        current = 0;
        eat();
        opened = static_cast<char>(c);
        break;
      default:
        if (!is_digit(c)) return std::unexpected(peek_error(Syntax::kExpectedSomeValue));
        scalar = ignore_integer();
    }
    if (!scalar) return scalar;

    // Whether a comma may come next: not straight after an opening bracket, so "[,1]" is refused,
    // but after a finished value.
    bool accept_comma;
    char frame;
    if (opened != 0) {
      accept_comma = false;
      frame = opened;
    } else if (current != 0) {
      accept_comma = true;
      frame = current;
      current = 0;
    } else if (!outer.empty()) {
      accept_comma = true;
      frame = outer.back();
      outer.pop_back();
    } else {
      // A scalar with no container around it was the whole value.
      return {};
    }

    // Closes as many containers as end at this point. In "[[1]]", after the 1, the first ']'
    // closes the inner array and takes the outer one from `outer`; the second finds `outer` empty
    // and returns.
    for (;;) {
      const int next = parse_whitespace();
      if (next == ',' && accept_comma) {
        eat();
        // The comma promises another entry. "[1,]" then fails at the top of the outer loop with
        // "expected value", and an object with a trailing comma fails at the key check below.
        break;
      }
      const bool closes = (next == ']' && frame == '[') || (next == '}' && frame == '{');
      if (!closes) {
        if (next < 0) {
          return std::unexpected(peek_error(frame == '[' ? Syntax::kEofWhileParsingList
                                                         : Syntax::kEofWhileParsingObject));
        }
        if (accept_comma) {
          return std::unexpected(peek_error(frame == '[' ? Syntax::kExpectedListCommaOrEnd
                                                         : Syntax::kExpectedObjectCommaOrEnd));
        }
        // The container was just opened and isn't empty. Its first character stays unread for the
        // key check or the next value.
        break;
      }
      eat();
      if (outer.empty()) return {};
      frame = outer.back();
      outer.pop_back();
      accept_comma = true;
    }

    // Consumes the key and colon here, so the top of the outer loop starts at a value for objects
    // and arrays alike.
    if (frame == '{') {
      const int q = parse_whitespace();
      if (q == '"') {
        eat();
      } else if (q >= 0) {
        return std::unexpected(peek_error(Syntax::kKeyMustBeAString));
      } else {
        return std::unexpected(peek_error(Syntax::kEofWhileParsingObject));
      }
      if (auto s = ignore_str(); !s) return s;
      const int colon = parse_whitespace();
      if (colon == ':') {
        eat();
      } else if (colon >= 0) {
        return std::unexpected(peek_error(Syntax::kExpectedColon));
      } else {
        return std::unexpected(peek_error(Syntax::kEofWhileParsingObject));
      }
    }
    // Makes this container the innermost open one again before its next value is read.
    current = frame;
  }
}

}  // namespace zarvo::json
