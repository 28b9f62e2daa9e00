/*
 * Turns filter text into a SQLite condition with bound parameters. Lexer cuts the text into
 * tokens, Parser builds a FilterExpr tree by recursive descent, normalize() flattens that tree
 * into a list of SqlNodes, and Translator writes the SQL from the list. Literals go out as "?"
 * with their values pushed in the same order, and columns as "c" plus their schema index, so no
 * text of the filter reaches the SQL. SqlNodes point into the tree, which therefore has to outlive
 * the translation.
 */
#include "vector/store/filter.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.h"

namespace zarvo::vector::store {
namespace {

// Keywords arrive as kIdent and the parser recognises them by their text. A kQuotedIdent is not
// compared with keywords, so `in` in backticks can name a column.
enum class Tok { kIdent, kQuotedIdent, kString, kNumber, kOp, kLParen, kRParen, kComma, kEnd };

// For quoted tokens `text` is the content without quotes and with doubled quotes resolved. `pos`
// is the byte offset of the token's start, used in error messages.
struct Token {
  Tok kind = Tok::kEnd;
  std::string text;
  std::size_t pos = 0;
};

bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_ident_char(char c) { return base::is_ascii_alnum(c) || c == '_'; }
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
    // The closing kEnd means the list has at least one token, which the parser's clamped lookups
    // rely on.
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
    // A dot starts a number only when a digit follows: ".5" is a number, a lone "." an unexpected
    // character.
    if (is_digit(c) || (c == '.' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1]))) {
      return number();
    }
    if (c == '(') return single(Tok::kLParen);
    if (c == ')') return single(Tok::kRParen);
    if (c == ',') return single(Tok::kComma);
    // Longer operators stand before their prefixes; with "<" first, "<=" would split into "<" and
    // "=". The minus sign is a token of its own, so "x=-1" gives x, =, - and 1, and parse_operand
    // joins the last two.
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
    // Steps over the opening quote but keeps its position for the error below. 'it''s' comes out
    // as it's, and '' as an empty string.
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

  // Takes digits and dots greedily without checking the form: "1.2.3" and "1e" pass here and are
  // refused by number_literal, which demands that the whole text converts.
  Result<Token> number() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && (is_digit(text_[pos_]) || text_[pos_] == '.')) ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    // "12abc" is refused here instead of being split into a number and a name.
    if (pos_ < text_.size() && is_ident_char(text_[pos_])) {
      return make_errorf(ErrorKind::kParse, "malformed number at position {}", start);
    }
    return Token{Tok::kNumber, std::string(text_.substr(start, pos_ - start)), start};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Text without a dot or exponent is tried as a 64-bit integer first, so 9223372036854775807 stays
// exact; one more overflows and falls through to double. The sign is added before the conversion
// because -9223372036854775808 fits while its digits alone do not.
Result<Literal> number_literal(const std::string& text, bool negative) {
  const std::string signed_text = negative ? "-" + text : text;
  if (text.find_first_of(".eE") == std::string::npos) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec == std::errc() && end == signed_text.data() + signed_text.size()) return Literal(value);
  }
  double value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // Refuses leftovers, such as the ".3" of "1.2.3", as well as values outside the range of double,
  // such as 1e999.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) {
    return make_errorf(ErrorKind::kParse, "malformed number '{}'", signed_text);
  }
  return Literal(value);
}

// One method per level of precedence: parse_or calls parse_and, which calls parse_not, which calls
// parse_predicate. So "a = 1 OR b = 2 AND NOT c = 3" groups as a = 1 OR (b = 2 AND (NOT c = 3)).
// The first error ends the parse.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Result<Filter> parse() {
    ZARVO_ASSIGN_OR_RETURN(Filter expr, parse_or());
    // Without this check "a = 1 b" would be accepted and its tail silently dropped.
    if (peek().kind != Tok::kEnd) return unexpected("end of filter");
    return expr;
  }

 private:
  const Token& peek(std::size_t ahead = 0) const {
    // Clamped to the last token, so looking past the end sees kEnd.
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
  // Describes the token at index_, so callers must not have moved past the offending one.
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

  // Parentheses and NOTs are the only recursion of the grammar; each takes
  // one level of the nesting budget for as long as it is open.
  Status enter(std::size_t pos) {
    // Counts what is open at the same time: "((a = 1))" reaches 2, "(a = 1) AND (b = 2)" just 1.
    // Callers give the level back when the construct closes; on an error it stays taken, which is
    // harmless as the parse is over.
    if (++depth_ > kMaxFilterNesting) {
      return make_errorf(ErrorKind::kParse,
                         "filter nests parentheses and NOTs deeper than {} levels at position {}",
                         kMaxFilterNesting, pos);
    }
    return ok();
  }

  // A run of one operator becomes one node, however long it is.
  Result<Filter> parse_or() { return parse_run("OR", FilterExpr::Kind::kOr, &Parser::parse_and); }
  Result<Filter> parse_and() { return parse_run("AND", FilterExpr::Kind::kAnd, &Parser::parse_not); }

  Result<Filter> parse_run(std::string_view word, FilterExpr::Kind kind,
                           Result<Filter> (Parser::*operand)()) {
    ZARVO_ASSIGN_OR_RETURN(Filter first, (this->*operand)());
    // A single operand is returned as it is, so plain predicates get no wrapper node. "a = 1 AND b
    // = 2 AND c = 3" gives one kAnd with three children.
    if (!keyword(word)) return first;
    Filter n = node(kind);
    n->children.push_back(std::move(first));
    while (accept_keyword(word)) {
      ZARVO_ASSIGN_OR_RETURN(Filter next, (this->*operand)());
      n->children.push_back(std::move(next));
    }
    return n;
  }

  Result<Filter> parse_not() {
    // This NOT stands before a whole predicate; the one in "x NOT IN (...)" follows an operand and
    // is handled in parse_predicate.
    if (!keyword("NOT")) return parse_predicate();
    ZARVO_TRY(enter(peek().pos));
    ++index_;
    // Recurses into parse_not and not parse_and, so NOT covers the next predicate alone: "NOT a =
    // 1 AND b = 2" means (NOT a = 1) AND b = 2.
    ZARVO_ASSIGN_OR_RETURN(Filter inner, parse_not());
    --depth_;
    Filter n = node(FilterExpr::Kind::kNot);
    n->children.push_back(std::move(inner));
    return n;
  }

  Result<Filter> parse_predicate() {
    if (peek().kind == Tok::kLParen) {
      ZARVO_TRY(enter(peek().pos));
      ++index_;
      // Starts again at the lowest precedence. The parentheses leave no node of their own, as the
      // shape of the tree holds the grouping. They enclose conditions, not operands, so "(a) = 1"
      // is refused.
      ZARVO_ASSIGN_OR_RETURN(Filter inner, parse_or());
      if (peek().kind != Tok::kRParen) return unexpected("')'");
      ++index_;
      --depth_;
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
    // Looks two tokens ahead before taking anything: "x NOT" followed by something other than IN
    // falls through and is reported as a missing comparison operator.
    if (keyword("IN") || (keyword("NOT") && keyword("IN", 1))) {
      const bool negated = accept_keyword("NOT");
      accept_keyword("IN");
      Filter n = node(negated ? FilterExpr::Kind::kNotIn : FilterExpr::Kind::kIn);
      n->lhs = std::move(lhs);
      ZARVO_TRY(parse_list(n->list));
      return n;
    }
    ZARVO_ASSIGN_OR_RETURN(CompareOp op, parse_compare_op());
    // Either side may be a column or a literal, so "5 = x" and "a = b" both parse.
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
      // An item is required after the opening parenthesis and after each comma, so "IN ()" and "IN
      // (1,)" are errors.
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
    // Reached for "-", the one operator token that compares nothing; stepping back lets the
    // message name it.
    --index_;
    return unexpected("a comparison operator");
  }

  Result<Operand> parse_operand() {
    // The reference stays valid while index_ moves, because the token list is not changed during
    // parsing.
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
        // A minus is accepted just before a number, with or without a space between. There is no
        // arithmetic: "-x" fails here, and "a - 1 = 2" fails in parse_compare_op.
        if (t.text == "-" && peek(1).kind == Tok::kNumber) {
          const std::string digits = peek(1).text;
          index_ += 2;
          ZARVO_ASSIGN_OR_RETURN(out.literal, number_literal(digits, true));
          return out;
        }
        return unexpected("a column or a literal");
      case Tok::kQuotedIdent:
        // No check for reserved words here, so a column called null can be reached in backticks.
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
      // "x = NULL" is therefore a comparison with a bound null, which SQL finds true for no row;
      // testing for null takes IS NULL.
      out.literal = std::monostate{};
    } else if (base::eq_ignore_ascii_case(word, "TRUE")) {
      // Truth values are bound as the integers 1 and 0.
      out.literal = std::int64_t{1};
    } else if (base::eq_ignore_ascii_case(word, "FALSE")) {
      out.literal = std::int64_t{0};
    } else {
      // AND, OR, NOT, IS and IN end here, before index_ moves, so the error points at the word
      // itself.
      return unexpected("a column or a literal");
    }
    ++index_;
    return out;
  }

  std::vector<Token> tokens_;
  std::size_t index_ = 0;
  int depth_ = 0;
};

db::sqlite::Value to_value(const Literal& literal) {
  return std::visit(
      [](const auto& v) -> db::sqlite::Value {
        return db::sqlite::Value(v);
      },
      literal);
}

// Holds for nulls too: with a null x, "x < 5", "NOT x < 5" and "x >= 5" all come out as null.
CompareOp negate(CompareOp op) {
  switch (op) {
    case CompareOp::kEq: return CompareOp::kNe;
    case CompareOp::kNe: return CompareOp::kEq;
    case CompareOp::kLt: return CompareOp::kGe;
    case CompareOp::kLe: return CompareOp::kGt;
    case CompareOp::kGt: return CompareOp::kLe;
    case CompareOp::kGe: return CompareOp::kLt;
  }
  return op;
}

// One "column [NOT] IN (values)" test standing for a run of equalities.
struct ListTerm {
  const Operand* column = nullptr;
  bool not_in = false;
  // Points to literals inside the FilterExpr tree; nothing is copied until they are bound.
  std::vector<const Literal*> values;
};

// The filter as SQLite will read it: NOTs pushed down into the leaves (every
// leaf has an exact negation, in SQL's three-valued logic too) and each run
// of one operator merged into one node. SQLite's parser has a small fixed
// stack that every pending NOT and opening parenthesis uses; after this,
// neither NOTs nor needless parentheses reach it.
struct SqlNode {
  enum class Op { kLeaf, kAnd, kOr };
  Op op = Op::kLeaf;
  // Set for kLeaf and null for a run. `negated` likewise matters for leaves alone, since a run has
  // the negation worked into its operator.
  const FilterExpr* leaf = nullptr;
  bool negated = false;
  std::optional<ListTerm> list;  // a leaf that took in equalities of its run
  std::vector<std::size_t> children;  // indexes into the node list, all after this node's
  // 0 for a leaf, otherwise one more than the tallest child.
  std::size_t height = 0;
};

// The leaf as a list test (column = literal as a list of one), if it is one.
std::optional<ListTerm> as_list_term(const SqlNode& n) {
  using K = FilterExpr::Kind;
  if (n.op != SqlNode::Op::kLeaf) return std::nullopt;
  if (n.list) return n.list;
  const FilterExpr& e = *n.leaf;
  if (e.kind == K::kCompare) {
    // The pushed-down NOT is applied first, so NOT (x != 1) counts as x = 1.
    const CompareOp op = n.negated ? negate(e.op) : e.op;
    if (op != CompareOp::kEq && op != CompareOp::kNe) return std::nullopt;
    // Equal flags mean two columns or two literals, neither of which is a list test. With exactly
    // one column, "5 = x" is treated like "x = 5".
    if (e.lhs.is_column == e.rhs.is_column) return std::nullopt;
    const Operand& column = e.lhs.is_column ? e.lhs : e.rhs;
    const Operand& value = e.lhs.is_column ? e.rhs : e.lhs;
    return ListTerm{&column, op == CompareOp::kNe, {&value.literal}};
  }
  if ((e.kind == K::kIn || e.kind == K::kNotIn) && e.lhs.is_column) {
    // The two negations cancel: NOT over "x NOT IN (1)" is "x IN (1)" again.
    ListTerm term{&e.lhs, (e.kind == K::kNotIn) != n.negated, {}};
    for (const Literal& v : e.list) term.values.push_back(&v);
    return term;
  }
  return std::nullopt;
}

// SQLite compiles each bound value of an expression after searching all the
// values before it, so a chain of 10,000 equalities takes a second to
// prepare; as one IN list it takes milliseconds. "x = a OR x = b" becomes
// "x IN (a, b)" and "x != a AND x != b" becomes "x NOT IN (a, b)", which
// SQLite defines to mean exactly that (a bound value has no affinity).
void merge_equality_runs(std::vector<SqlNode>& nodes) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].op == SqlNode::Op::kLeaf || nodes[i].children.size() < 2) continue;
    // An OR gathers equalities and an AND gathers inequalities. "x = 1 AND x = 2" must stay apart,
    // because IN would accept either value.
    const bool want_not_in = nodes[i].op == SqlNode::Op::kAnd;
    std::map<std::string_view, std::size_t> list_of_column;
    std::vector<std::size_t> kept;
    for (std::size_t c : nodes[i].children) {
      auto term = as_list_term(nodes[c]);
      if (!term || term->not_in != want_not_in) {
        kept.push_back(c);
        continue;
      }
      // The first test of a column keeps its place and takes in the values of later ones, which
      // drop out of the run. For "x = 1 OR y = 2 OR x = 3" the root is node 0 with children 1, 2
      // and 3; it keeps 1 and 2, and node 1 becomes x IN (1, 3).
      auto [it, first] = list_of_column.try_emplace(term->column->column, c);
      if (first) {
        kept.push_back(c);
        continue;
      }
      SqlNode& list = nodes[it->second];
      // Made a list only when a second test joins, so a lone equality is still written with "=".
      if (!list.list) list.list = as_list_term(list);
      list.list->values.insert(list.list->values.end(), term->values.begin(), term->values.end());
    }
    // A run can be left with one child, as in "x = 1 OR x = 2"; the translator then writes that
    // child without an operator.
    nodes[i].children = std::move(kept);
  }
}

// Walks the tree depth first with its own stack, carrying down whether an odd number of NOTs lies
// above and which run the result belongs to. Node 0 is the root of the result.
Result<std::vector<SqlNode>> normalize(const FilterExpr& root) {
  using K = FilterExpr::Kind;
  struct Pending {
    const FilterExpr* expr;
    bool negated;
    std::optional<std::size_t> parent;
  };
  std::vector<SqlNode> nodes;
  std::vector<Pending> pending{{&root, false, std::nullopt}};
  while (!pending.empty()) {
    // Copied, as the entry is popped at once and later pushes may move the stack's storage.
    const Pending p = pending.back();
    pending.pop_back();
    const FilterExpr& e = *p.expr;
    const bool is_run = e.kind == K::kAnd || e.kind == K::kOr;
    // filter_to_sql accepts any FilterExpr, not just parsed ones, so the shape is checked before a
    // child is followed.
    if ((e.kind == K::kNot && e.children.size() != 1) || (is_run && e.children.empty()) ||
        std::any_of(e.children.begin(), e.children.end(), [](const auto& c) { return !c; })) {
      return make_error("malformed filter tree", ErrorKind::kInvalidInput);
    }
    if (e.kind == K::kNot) {
      // A NOT makes no node: it flips the flag and hands its own parent on, so two NOTs cancel
      // out.
      pending.push_back({e.children[0].get(), !p.negated, p.parent});
      continue;
    }
    if (is_run) {
      // De Morgan's law: NOT (a AND b) becomes an OR whose children are negated in turn, and NOT
      // (a OR b) an AND.
      const SqlNode::Op op = (e.kind == K::kAnd) != p.negated ? SqlNode::Op::kAnd : SqlNode::Op::kOr;
      std::size_t target = 0;
      // A run inside a run of the same operator adds its children to the outer one: "a AND (b AND
      // c)" ends as one run of three. The comparison uses the operator after negation, so "a AND
      // NOT (b OR c)" joins up as well.
      if (p.parent && nodes[*p.parent].op == op) {
        target = *p.parent;
      } else {
        target = nodes.size();
        nodes.emplace_back().op = op;
        // Nodes refer to one another by index because the vector may move its elements as it
        // grows.
        if (p.parent) nodes[*p.parent].children.push_back(target);
      }
      // Reversed, so the children come off the stack in their written order.
      for (auto it = e.children.rbegin(); it != e.children.rend(); ++it) {
        pending.push_back({it->get(), p.negated, target});
      }
      continue;
    }
    // size() is the index the leaf is about to get, so it has to be read before the leaf is added.
    if (p.parent) nodes[*p.parent].children.push_back(nodes.size());
    SqlNode& leaf = nodes.emplace_back();
    leaf.leaf = &e;
    leaf.negated = p.negated;
  }
  // Needs the finished list: nested runs have been joined by now, so "x = 1 OR (x = 2 OR x = 3)"
  // becomes a single list of three values.
  merge_equality_runs(nodes);
  // Children always follow their parent in the list, so one backward pass
  // sees every child's height before its parent's.
  for (std::size_t i = nodes.size(); i-- > 0;) {
    SqlNode& n = nodes[i];
    for (std::size_t c : n.children) n.height = std::max(n.height, nodes[c].height + 1);
  }
  // SQLite's parser stack holds whatever precedes an operand still being
  // read. With the tallest child of every node written first, only the
  // opening parentheses of its ancestors wait there.
  for (SqlNode& n : nodes) {
    auto tallest = std::max_element(n.children.begin(), n.children.end(),
                                     [&](std::size_t a, std::size_t b) {
                                       return nodes[a].height < nodes[b].height;
                                     });
    // Moves one child to the front and keeps the order of the rest; operand order does not change
    // what AND or OR yields. "a = 1 AND (b = 2 OR c = 3)" is written with the OR first. Parameters
    // are collected while writing, so they follow the new order.
    if (tallest != n.children.end()) std::rotate(n.children.begin(), tallest, tallest + 1);
  }
  return nodes;
}

// The tests that bind values, as the SQL will hold them: equalities merged
// into a list are gone from their run (their nodes stay in the list unused).
std::size_t count_terms(const std::vector<SqlNode>& nodes) {
  using K = FilterExpr::Kind;
  std::size_t terms = 0;
  std::vector<std::size_t> pending{0};
  while (!pending.empty()) {
    const SqlNode& n = nodes[pending.back()];
    pending.pop_back();
    if (n.op != SqlNode::Op::kLeaf) {
      pending.insert(pending.end(), n.children.begin(), n.children.end());
    } else if (n.list || n.leaf->kind == K::kCompare || n.leaf->kind == K::kIn || n.leaf->kind == K::kNotIn) {
      ++terms;
    }
  }
  return terms;
}

// SQLite builds "a AND b AND c ..." as a tree as deep as the run is long,
// refuses trees deeper than 1000 and walks them recursively. A longer run is
// written as its first term and at most kMaxRun - 1 parenthesised groups, so
// a run of n terms nests about kMaxRun * log(n) / log(kMaxRun - 1) deep.
constexpr std::size_t kMaxRun = 16;


// Writes the SQL with an explicit work stack: no recursion, whatever the
// shape of the tree.
class Translator {
 public:
  // The schema is kept by reference and has to outlive the translator.
  Translator(const Schema& schema, std::vector<SqlNode> nodes)
      : schema_(schema), nodes_(std::move(nodes)) {}

  Status run() {
    // The stack yields its last entry first, so the closing parenthesis goes in first. The outer
    // pair keeps a top-level OR together when the SQL is joined to another condition.
    std::vector<Task> tasks{text(")"), node(0), text("(")};
    std::vector<Task> items;
    while (!tasks.empty()) {
      const Task t = tasks.back();
      tasks.pop_back();
      switch (t.what) {
        case Task::What::kText:
          out_.sql += t.text;
          break;
        case Task::What::kNode: {
          const SqlNode& n = nodes_[t.node];
          // Checked before kLeaf, because a leaf that took in other tests still has that operator
          // and would be written with its first value alone.
          if (n.list) {
            ZARVO_TRY(list(*n.list));
          } else if (n.op == SqlNode::Op::kLeaf) {
            ZARVO_TRY(leaf(*n.leaf, n.negated));
          } else {
            tasks.push_back(run_of(t.node, 0, n.children.size()));
          }
          break;
        }
        case Task::What::kRun:
          items.clear();
          expand(t, items);
          // Pushed in reverse, so the items come off the stack in writing order and before
          // whatever was waiting.
          tasks.insert(tasks.end(), items.rbegin(), items.rend());
          break;
      }
    }
    return ok();
  }

  SqlFilter take() { return std::move(out_); }

 private:
  struct Task {
    enum class What { kText, kNode, kRun };
    What what = What::kText;
    // A view, so it may refer just to text that outlives the task; string literals are what is
    // passed here.
    std::string_view text;
    std::size_t node = 0;
    std::size_t begin = 0;  // kRun: children [begin, end) of `node`
    std::size_t end = 0;
  };
  static Task text(std::string_view t) {
    Task task;
    task.text = t;
    return task;
  }
  static Task node(std::size_t n) {
    Task task;
    task.what = Task::What::kNode;
    task.node = n;
    return task;
  }
  static Task run_of(std::size_t n, std::size_t begin, std::size_t end) {
    Task task;
    task.what = Task::What::kRun;
    task.node = n;
    task.begin = begin;
    task.end = end;
    return task;
  }

  // The items of children [begin, end) of a node, in writing order.
  void expand(const Task& t, std::vector<Task>& items) const {
    const SqlNode& n = nodes_[t.node];
    const std::string_view op = n.op == SqlNode::Op::kAnd ? " AND " : " OR ";
    auto child = [&](std::size_t i) {
      // AND binds tighter than OR: only an OR inside an AND needs brackets.
      const bool brackets = n.op == SqlNode::Op::kAnd && nodes_[n.children[i]].op == SqlNode::Op::kOr;
      if (brackets) items.push_back(text("("));
      items.push_back(node(n.children[i]));
      if (brackets) items.push_back(text(")"));
    };
    if (t.end - t.begin <= kMaxRun) {
      for (std::size_t i = t.begin; i < t.end; ++i) {
        if (i > t.begin) items.push_back(text(op));
        child(i);
      }
      return;
    }
    // Stays outside the groups, so the node's tallest child gets no extra parenthesis in front of
    // it.
    child(t.begin);
    const std::size_t rest = t.end - t.begin - 1;
    const std::size_t groups = kMaxRun - 1;
    std::size_t start = t.begin + 1;
    for (std::size_t g = 1; g <= groups; ++g) {
      // Spreads the remainder evenly: 100 children leave 99 for 15 groups, with ends at 7, 14, 20
      // and so on up to 100, so each holds 6 or 7. Splitting starts above kMaxRun, when at least
      // 16 are left, so no group is empty. A group still longer than kMaxRun is split again when
      // its task comes up.
      const std::size_t stop = t.begin + 1 + rest * g / groups;
      items.push_back(text(op));
      items.push_back(text("("));
      items.push_back(run_of(t.node, start, stop));
      items.push_back(text(")"));
      start = stop;
    }
  }

  Status list(const ListTerm& term) {
    ZARVO_TRY(operand(*term.column, false));
    out_.sql += term.not_in ? " NOT IN (" : " IN (";
    for (std::size_t i = 0; i < term.values.size(); ++i) {
      // One "?" per value, pushed in the same step, which keeps placeholders and parameters
      // aligned.
      out_.sql += i ? ", ?" : "?";
      out_.params.push_back(to_value(*term.values[i]));
    }
    out_.sql += ")";
    return ok();
  }

  Status leaf(const FilterExpr& e, bool negated) {
    using K = FilterExpr::Kind;
    switch (e.kind) {
      case K::kIsNull:
      case K::kIsNotNull:
        ZARVO_TRY(operand(e.lhs, /*allow_vector=*/true));
        // Each kind turns into the other under negation: NOT (x IS NOT NULL) is written as IS
        // NULL.
        out_.sql += (e.kind == K::kIsNull) != negated ? " IS NULL" : " IS NOT NULL";
        return ok();
      case K::kIn:
      case K::kNotIn:
        // Lists that took in no other test come here, including those with a literal on the left,
        // such as "5 IN (1, 5)".
        ZARVO_TRY(operand(e.lhs, false));
        out_.sql += (e.kind == K::kIn) != negated ? " IN (" : " NOT IN (";
        for (std::size_t i = 0; i < e.list.size(); ++i) {
          out_.sql += i ? ", ?" : "?";
          out_.params.push_back(to_value(e.list[i]));
        }
        out_.sql += ")";
        return ok();
      case K::kCompare:
        // The left side is written before the right, since each may push a parameter.
        ZARVO_TRY(operand(e.lhs, false));
        out_.sql += op_text(negated ? negate(e.op) : e.op);
        ZARVO_TRY(operand(e.rhs, false));
        return ok();
      // normalize() turns these kinds into runs or flags, so none of them arrives as a leaf.
      case K::kAnd:
      case K::kOr:
      case K::kNot:
        break;
    }
    return make_error("unknown filter node", ErrorKind::kInternal);
  }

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
    // The lookup rejects names the schema does not have, and what is written is the index: the
    // column at index 3 becomes c3.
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
  std::vector<SqlNode> nodes_;
  SqlFilter out_;
};

}  // namespace

// Empty or blank text is an error, not a filter that accepts every row: the parser meets kEnd
// where it wants an operand.
Result<Filter> parse_filter(std::string_view text) {
  ZARVO_ASSIGN_OR_RETURN(auto tokens, Lexer(text).run());
  return Parser(std::move(tokens)).parse();
}

FilterExpr::~FilterExpr() {
  // Takes the subtree apart on the heap, because nested destructors would use stack for every
  // level of a deep tree.
  std::vector<Filter> pending = std::move(children);
  while (!pending.empty()) {
    Filter n = std::move(pending.back());
    pending.pop_back();
    for (Filter& c : n->children) pending.push_back(std::move(c));
    n->children.clear();
  }  // each node dies with no children left, so its own destructor is flat
}

Result<SqlFilter> filter_to_sql(const FilterExpr& filter, const Schema& schema) {
  ZARVO_ASSIGN_OR_RETURN(auto nodes, normalize(filter));
  const std::size_t terms = count_terms(nodes);
  // Checked after merging, so 10,000 equalities on one column in one OR count as a single term.
  if (terms > kMaxFilterTerms) {
    return make_errorf(ErrorKind::kInvalidInput, "filter holds {} terms, more than {}", terms, kMaxFilterTerms);
  }
  Translator translator(schema, std::move(nodes));
  ZARVO_TRY(translator.run());
  // Moves the result out, which leaves the translator spent.
  return translator.take();
}

Result<SqlFilter> compile_filter(std::string_view text, const Schema& schema) {
  auto parsed = parse_filter(text);
  if (!parsed) {
    return std::unexpected(std::move(parsed.error()).with_context(
        fmt::format("invalid filter \"{}\"", text)));
  }
  auto sql = with_context(filter_to_sql(**parsed, schema), fmt::format("invalid filter \"{}\"", text));
  // The compiled filter carries the same wording along, since its SQL no longer shows the column
  // names and values that were written.
  if (sql) sql->context = fmt::format("invalid filter \"{}\"", text);
  return sql;
}

}  // namespace zarvo::vector::store
