#include "vector/store/filter.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/ascii.h"

namespace zarvo::vector::store {
namespace {

enum class Tok { kIdent, kQuotedIdent, kString, kNumber, kOp, kLParen, kRParen, kComma, kEnd };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;
  std::size_t pos = 0;
};

bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Result<std::vector<Token>> run() {
    std::vector<Token> out;
    while (true) {
      while (pos_ < text_.size() && base::is_ascii_space(text_[pos_])) ++pos_;
      if (pos_ >= text_.size()) break;
      ZARVO_ASSIGN_OR_RETURN(Token t, next());
      out.push_back(std::move(t));
    }
    out.push_back(Token{Tok::kEnd, "", text_.size()});
    return out;
  }

 private:
  Result<Token> next() {
    const std::size_t start = pos_;
    const char c = text_[pos_];
    if (c == '\'') return quoted('\'', Tok::kString);
    if (c == '`') return quoted('`', Tok::kQuotedIdent);
    if (is_ident_start(c)) {
      while (pos_ < text_.size() && is_ident_char(text_[pos_])) ++pos_;
      return Token{Tok::kIdent, std::string(text_.substr(start, pos_ - start)), start};
    }
    if (is_digit(c) || (c == '.' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1]))) {
      return number();
    }
    if (c == '(') return single(Tok::kLParen);
    if (c == ')') return single(Tok::kRParen);
    if (c == ',') return single(Tok::kComma);
    for (std::string_view op : {"<=", ">=", "!=", "<>", "==", "=", "<", ">", "-"}) {
      if (text_.substr(pos_).starts_with(op)) {
        pos_ += op.size();
        return Token{Tok::kOp, std::string(op), start};
      }
    }
    return make_errorf(ErrorKind::kParse, "unexpected character '{}' at position {}", c, start);
  }

  Token single(Tok kind) {
    Token t{kind, std::string(1, text_[pos_]), pos_};
    ++pos_;
    return t;
  }

  Result<Token> quoted(char quote, Tok kind) {
    const std::size_t start = pos_++;
    std::string value;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c != quote) {
        value += c;
      } else if (pos_ < text_.size() && text_[pos_] == quote) {
        value += quote;  // a doubled quote stands for one
        ++pos_;
      } else {
        return Token{kind, std::move(value), start};
      }
    }
    return make_errorf(ErrorKind::kParse, "unterminated quoted text starting at position {}",
                       start);
  }

  Result<Token> number() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && (is_digit(text_[pos_]) || text_[pos_] == '.')) ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && is_ident_char(text_[pos_])) {
      return make_errorf(ErrorKind::kParse, "malformed number at position {}", start);
    }
    return Token{Tok::kNumber, std::string(text_.substr(start, pos_ - start)), start};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

Result<Literal> number_literal(const std::string& text, bool negative) {
  const std::string signed_text = negative ? "-" + text : text;
  if (text.find_first_of(".eE") == std::string::npos) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec == std::errc() && end == signed_text.data() + signed_text.size()) return Literal(value);
  }
  double value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) {
    return make_errorf(ErrorKind::kParse, "malformed number '{}'", signed_text);
  }
  return Literal(value);
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Result<Filter> parse() {
    ZARVO_ASSIGN_OR_RETURN(Filter expr, parse_or());
    if (peek().kind != Tok::kEnd) return unexpected("end of filter");
    return expr;
  }

 private:
  const Token& peek(std::size_t ahead = 0) const {
    return tokens_[std::min(index_ + ahead, tokens_.size() - 1)];
  }
  const Token& take() { return tokens_[std::min(index_++, tokens_.size() - 1)]; }
  bool keyword(std::string_view word, std::size_t ahead = 0) const {
    return peek(ahead).kind == Tok::kIdent && base::eq_ignore_ascii_case(peek(ahead).text, word);
  }
  bool accept_keyword(std::string_view word) {
    if (!keyword(word)) return false;
    ++index_;
    return true;
  }
  std::unexpected<Error> unexpected(std::string_view wanted) const {
    const Token& t = peek();
    if (t.kind == Tok::kEnd) {
      return make_errorf(ErrorKind::kParse, "expected {} but the filter ended", wanted);
    }
    return make_errorf(ErrorKind::kParse, "expected {} at position {}, found '{}'", wanted, t.pos,
                       t.text);
  }

  static Filter node(FilterExpr::Kind kind) {
    auto n = std::make_unique<FilterExpr>();
    n->kind = kind;
    return n;
  }

  Result<Filter> parse_or() {
    ZARVO_ASSIGN_OR_RETURN(Filter left, parse_and());
    while (accept_keyword("OR")) {
      ZARVO_ASSIGN_OR_RETURN(Filter right, parse_and());
      Filter n = node(FilterExpr::Kind::kOr);
      n->children.push_back(std::move(left));
      n->children.push_back(std::move(right));
      left = std::move(n);
    }
    return left;
  }

  Result<Filter> parse_and() {
    ZARVO_ASSIGN_OR_RETURN(Filter left, parse_not());
    while (accept_keyword("AND")) {
      ZARVO_ASSIGN_OR_RETURN(Filter right, parse_not());
      Filter n = node(FilterExpr::Kind::kAnd);
      n->children.push_back(std::move(left));
      n->children.push_back(std::move(right));
      left = std::move(n);
    }
    return left;
  }

  Result<Filter> parse_not() {
    if (accept_keyword("NOT")) {
      ZARVO_ASSIGN_OR_RETURN(Filter inner, parse_not());
      Filter n = node(FilterExpr::Kind::kNot);
      n->children.push_back(std::move(inner));
      return n;
    }
    return parse_predicate();
  }

  Result<Filter> parse_predicate() {
    if (peek().kind == Tok::kLParen) {
      ++index_;
      ZARVO_ASSIGN_OR_RETURN(Filter inner, parse_or());
      if (peek().kind != Tok::kRParen) return unexpected("')'");
      ++index_;
      return inner;
    }
    ZARVO_ASSIGN_OR_RETURN(Operand lhs, parse_operand());
    if (accept_keyword("IS")) {
      const bool negated = accept_keyword("NOT");
      if (!accept_keyword("NULL")) return unexpected("NULL");
      Filter n = node(negated ? FilterExpr::Kind::kIsNotNull : FilterExpr::Kind::kIsNull);
      n->lhs = std::move(lhs);
      return n;
    }
    if (keyword("IN") || (keyword("NOT") && keyword("IN", 1))) {
      const bool negated = accept_keyword("NOT");
      accept_keyword("IN");
      Filter n = node(negated ? FilterExpr::Kind::kNotIn : FilterExpr::Kind::kIn);
      n->lhs = std::move(lhs);
      ZARVO_TRY(parse_list(n->list));
      return n;
    }
    ZARVO_ASSIGN_OR_RETURN(CompareOp op, parse_compare_op());
    ZARVO_ASSIGN_OR_RETURN(Operand rhs, parse_operand());
    Filter n = node(FilterExpr::Kind::kCompare);
    n->op = op;
    n->lhs = std::move(lhs);
    n->rhs = std::move(rhs);
    return n;
  }

  Status parse_list(std::vector<Literal>& out) {
    if (peek().kind != Tok::kLParen) return unexpected("'(' after IN");
    ++index_;
    while (true) {
      ZARVO_ASSIGN_OR_RETURN(Operand item, parse_operand());
      if (item.is_column) return make_error("IN lists hold literals only", ErrorKind::kParse);
      out.push_back(std::move(item.literal));
      if (peek().kind == Tok::kComma) {
        ++index_;
        continue;
      }
      if (peek().kind == Tok::kRParen) {
        ++index_;
        return ok();
      }
      return unexpected("',' or ')' in IN list");
    }
  }

  Result<CompareOp> parse_compare_op() {
    const Token& t = peek();
    if (t.kind != Tok::kOp) return unexpected("a comparison operator");
    ++index_;
    if (t.text == "=" || t.text == "==") return CompareOp::kEq;
    if (t.text == "!=" || t.text == "<>") return CompareOp::kNe;
    if (t.text == "<") return CompareOp::kLt;
    if (t.text == "<=") return CompareOp::kLe;
    if (t.text == ">") return CompareOp::kGt;
    if (t.text == ">=") return CompareOp::kGe;
    --index_;
    return unexpected("a comparison operator");
  }

  Result<Operand> parse_operand() {
    const Token& t = peek();
    Operand out;
    switch (t.kind) {
      case Tok::kString:
        ++index_;
        out.literal = t.text;
        return out;
      case Tok::kNumber: {
        ++index_;
        ZARVO_ASSIGN_OR_RETURN(out.literal, number_literal(t.text, false));
        return out;
      }
      case Tok::kOp:
        if (t.text == "-" && peek(1).kind == Tok::kNumber) {
          const std::string digits = peek(1).text;
          index_ += 2;
          ZARVO_ASSIGN_OR_RETURN(out.literal, number_literal(digits, true));
          return out;
        }
        return unexpected("a column or a literal");
      case Tok::kQuotedIdent:
        ++index_;
        out.is_column = true;
        out.column = t.text;
        return out;
      case Tok::kIdent:
        if (is_reserved(t.text)) return reserved_literal(t.text);
        ++index_;
        out.is_column = true;
        out.column = t.text;
        return out;
      default:
        return unexpected("a column or a literal");
    }
  }

  static bool is_reserved(std::string_view word) {
    for (std::string_view w : {"AND", "OR", "NOT", "IS", "IN", "NULL", "TRUE", "FALSE"}) {
      if (base::eq_ignore_ascii_case(word, w)) return true;
    }
    return false;
  }

  Result<Operand> reserved_literal(std::string_view word) {
    Operand out;
    if (base::eq_ignore_ascii_case(word, "NULL")) {
      out.literal = std::monostate{};
    } else if (base::eq_ignore_ascii_case(word, "TRUE")) {
      out.literal = std::int64_t{1};
    } else if (base::eq_ignore_ascii_case(word, "FALSE")) {
      out.literal = std::int64_t{0};
    } else {
      return unexpected("a column or a literal");
    }
    ++index_;
    return out;
  }

  std::vector<Token> tokens_;
  std::size_t index_ = 0;
};

db::sqlite::Value to_value(const Literal& literal) {
  return std::visit(
      [](const auto& v) -> db::sqlite::Value {
        return db::sqlite::Value(v);
      },
      literal);
}

class Translator {
 public:
  explicit Translator(const Schema& schema) : schema_(schema) {}

  Status emit(const FilterExpr& e) {
    using K = FilterExpr::Kind;
    switch (e.kind) {
      case K::kAnd:
      case K::kOr:
        out_.sql += "(";
        ZARVO_TRY(emit(*e.children[0]));
        out_.sql += e.kind == K::kAnd ? " AND " : " OR ";
        ZARVO_TRY(emit(*e.children[1]));
        out_.sql += ")";
        return ok();
      case K::kNot:
        out_.sql += "(NOT ";
        ZARVO_TRY(emit(*e.children[0]));
        out_.sql += ")";
        return ok();
      case K::kIsNull:
      case K::kIsNotNull:
        out_.sql += "(";
        ZARVO_TRY(operand(e.lhs, /*allow_vector=*/true));
        out_.sql += e.kind == K::kIsNull ? " IS NULL)" : " IS NOT NULL)";
        return ok();
      case K::kIn:
      case K::kNotIn:
        out_.sql += "(";
        ZARVO_TRY(operand(e.lhs, false));
        out_.sql += e.kind == K::kIn ? " IN (" : " NOT IN (";
        for (std::size_t i = 0; i < e.list.size(); ++i) {
          out_.sql += i ? ", ?" : "?";
          out_.params.push_back(to_value(e.list[i]));
        }
        out_.sql += "))";
        return ok();
      case K::kCompare:
        out_.sql += "(";
        ZARVO_TRY(operand(e.lhs, false));
        out_.sql += op_text(e.op);
        ZARVO_TRY(operand(e.rhs, false));
        out_.sql += ")";
        return ok();
    }
    return make_error("unknown filter node", ErrorKind::kInternal);
  }

  SqlFilter take() { return std::move(out_); }

 private:
  static std::string_view op_text(CompareOp op) {
    switch (op) {
      case CompareOp::kEq: return " = ";
      case CompareOp::kNe: return " != ";
      case CompareOp::kLt: return " < ";
      case CompareOp::kLe: return " <= ";
      case CompareOp::kGt: return " > ";
      case CompareOp::kGe: return " >= ";
    }
    return " = ";
  }

  Status operand(const Operand& o, bool allow_vector) {
    if (!o.is_column) {
      out_.sql += "?";
      out_.params.push_back(to_value(o.literal));
      return ok();
    }
    auto index = schema_.index_of(o.column);
    if (!index) {
      return make_errorf(ErrorKind::kInvalidInput, "filter refers to unknown column '{}'",
                         o.column);
    }
    if (schema_.field(*index).type == DataType::kFloat32List && !allow_vector) {
      return make_errorf(ErrorKind::kInvalidInput,
                         "filter compares vector column '{}', which only IS [NOT] NULL may test",
                         o.column);
    }
    out_.sql += fmt::format("c{}", *index);
    return ok();
  }

  const Schema& schema_;
  SqlFilter out_;
};

}  // namespace

Result<Filter> parse_filter(std::string_view text) {
  ZARVO_ASSIGN_OR_RETURN(auto tokens, Lexer(text).run());
  return Parser(std::move(tokens)).parse();
}

Result<SqlFilter> filter_to_sql(const FilterExpr& filter, const Schema& schema) {
  Translator translator(schema);
  ZARVO_TRY(translator.emit(filter));
  return translator.take();
}

Result<SqlFilter> compile_filter(std::string_view text, const Schema& schema) {
  auto parsed = parse_filter(text);
  if (!parsed) {
    return std::unexpected(std::move(parsed.error()).with_context(
        fmt::format("invalid filter \"{}\"", text)));
  }
  return with_context(filter_to_sql(**parsed, schema), fmt::format("invalid filter \"{}\"", text));
}

}  // namespace zarvo::vector::store
