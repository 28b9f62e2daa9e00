#include "base/json/value_reader.h"

#include <limits>

namespace zarvo::json {
namespace {

// Objects and arrays may nest this deep before "recursion limit exceeded".
constexpr int kMaxDepth = 128;

Unexpected unexpected_string(std::string value) {
  Unexpected u;
  u.kind = Unexpected::Kind::kString;
  u.string_value = std::move(value);
  return u;
}

Unexpected unexpected_kind(Unexpected::Kind kind) {
  Unexpected u;
  u.kind = kind;
  return u;
}

Unexpected unexpected_bool(bool value) {
  Unexpected u;
  u.kind = Unexpected::Kind::kBool;
  u.boolean = value;
  return u;
}

std::string elements_text(std::size_t count, std::string_view what) {
  return std::to_string(count) + (count == 1 ? " element" : " elements") + std::string(what);
}

}  // namespace

// ---------------------------------------------------------------------------
// Scalars

ReadError ValueReader::fix(ReadError e) const {
  if (!text_mode()) return e;
  return scanner_.fix_position(std::move(e));
}

bool ValueReader::enter() {
  --remaining_depth_;
  return remaining_depth_ > 0;
}

// The value at the cursor does not fit the target: consumes a scalar to
// describe it and leaves arrays and objects in place, so the position
// names the byte before them.
ReadError ValueReader::peek_invalid_type(std::string_view expected) {
  Unexpected found;
  const int c = scanner_.peek_or_null();
  switch (c) {
    case 'n':
      scanner_.eat();
      if (auto s = scanner_.parse_ident("ull"); !s) return s.error();
      found = unexpected_kind(Unexpected::Kind::kNull);
      break;
    case 't':
      scanner_.eat();
      if (auto s = scanner_.parse_ident("rue"); !s) return s.error();
      found = unexpected_bool(true);
      break;
    case 'f':
      scanner_.eat();
      if (auto s = scanner_.parse_ident("alse"); !s) return s.error();
      found = unexpected_bool(false);
      break;
    case '"': {
      scanner_.eat();
      std::string text;
      if (auto s = scanner_.parse_str(text); !s) return s.error();
      found = unexpected_string(std::move(text));
      break;
    }
    case '[':
      found = unexpected_kind(Unexpected::Kind::kSeq);
      break;
    case '{':
      found = unexpected_kind(Unexpected::Kind::kMap);
      break;
    default: {
      const bool negative = c == '-';
      if (!negative && !(c >= '0' && c <= '9')) {
        return scanner_.peek_error(Syntax::kExpectedSomeValue);
      }
      if (negative) scanner_.eat();
      auto n = scanner_.parse_number(!negative);
      if (!n) return n.error();
      found = n->unexpected();
    }
  }
  return fix(plain(messages::invalid_type(found, expected)));
}

ScanResult<Number> ValueReader::read_number(std::string_view expected) {
  const int c = scanner_.parse_whitespace();
  if (c < 0) return std::unexpected(scanner_.peek_error(Syntax::kEofWhileParsingValue));
  if (c == '-') {
    scanner_.eat();
    return scanner_.parse_number(false);
  }
  if (c >= '0' && c <= '9') return scanner_.parse_number(true);
  return std::unexpected(peek_invalid_type(expected));
}

ReadStatus ValueReader::read_unsigned(std::uint64_t& out, std::uint64_t max,
                                      std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::kUnsigned:
      if (n->u > max) return std::unexpected(fix(plain(messages::invalid_value(n->unexpected(), expected))));
      out = n->u;
      return {};
    case Number::Kind::kSigned:
      return std::unexpected(fix(plain(messages::invalid_value(n->unexpected(), expected))));
    case Number::Kind::kFloat:
      break;
  }
  return std::unexpected(fix(plain(messages::invalid_type(n->unexpected(), expected))));
}

ReadStatus ValueReader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                                    std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::kUnsigned:
      if (n->u > static_cast<std::uint64_t>(max)) {
        return std::unexpected(fix(plain(messages::invalid_value(n->unexpected(), expected))));
      }
      out = static_cast<std::int64_t>(n->u);
      return {};
    case Number::Kind::kSigned:
      if (n->i < min || n->i > max) {
        return std::unexpected(fix(plain(messages::invalid_value(n->unexpected(), expected))));
      }
      out = n->i;
      return {};
    case Number::Kind::kFloat:
      break;
  }
  return std::unexpected(fix(plain(messages::invalid_type(n->unexpected(), expected))));
}

ReadStatus ValueReader::read_f64(double& out) {
  auto n = read_number("f64");
  if (!n) return std::unexpected(n.error());
  out = n->as_double();
  return {};
}

ReadStatus ValueReader::read_f32(float& out) {
  auto n = read_number("f32");
  if (!n) return std::unexpected(n.error());
  out = static_cast<float>(n->as_double());
  return {};
}

ReadStatus ValueReader::read_bool(bool& out) {
  const int c = scanner_.parse_whitespace();
  if (c < 0) return std::unexpected(scanner_.peek_error(Syntax::kEofWhileParsingValue));
  if (c == 't' || c == 'f') {
    scanner_.eat();
    if (auto s = scanner_.parse_ident(c == 't' ? "rue" : "alse"); !s) return s;
    out = c == 't';
    return {};
  }
  return std::unexpected(peek_invalid_type("a boolean"));
}

ReadStatus ValueReader::read_string(std::string& out) {
  const int c = scanner_.parse_whitespace();
  if (c < 0) return std::unexpected(scanner_.peek_error(Syntax::kEofWhileParsingValue));
  if (c != '"') return std::unexpected(peek_invalid_type("a string"));
  scanner_.eat();
  return scanner_.parse_str(out);
}

ReadStatus ValueReader::read_unit() {
  const int c = scanner_.parse_whitespace();
  if (c < 0) return std::unexpected(scanner_.peek_error(Syntax::kEofWhileParsingValue));
  if (c != 'n') return std::unexpected(peek_invalid_type("unit"));
  scanner_.eat();
  return scanner_.parse_ident("ull");
}

ReadStatus ValueReader::skip() { return scanner_.ignore_value(skip_budget()); }

ReadStatus ValueReader::read_option(FunctionRef<void()> none, FunctionRef<ReadStatus()> some) {
  if (scanner_.parse_whitespace() == 'n') {
    scanner_.eat();
    if (auto s = scanner_.parse_ident("ull"); !s) return s;
    none();
    return {};
  }
  return some();
}

ReadStatus ValueReader::end() {
  if (scanner_.parse_whitespace() >= 0) {
    return std::unexpected(scanner_.peek_error(Syntax::kTrailingCharacters));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Arrays and objects

ScanResult<bool> ValueReader::seq_next(SeqState& state) {
  int c = scanner_.parse_whitespace();
  if (c == ']') return false;
  if (c == ',' && !state.first) {
    scanner_.eat();
    c = scanner_.parse_whitespace();
  } else if (c >= 0) {
    if (!state.first) return std::unexpected(scanner_.peek_error(Syntax::kExpectedListCommaOrEnd));
    state.first = false;
  } else {
    return std::unexpected(scanner_.peek_error(Syntax::kEofWhileParsingList));
  }
  if (c == ']') return std::unexpected(scanner_.peek_error(Syntax::kTrailingComma));
  if (c < 0) return std::unexpected(scanner_.peek_error(Syntax::kEofWhileParsingValue));
  ++state.count;
  return true;
}

ReadStatus ValueReader::end_seq(SeqState& state) {
  if (text_mode()) {
    const int c = scanner_.parse_whitespace();
    if (c == ']') {
      scanner_.eat();
      return {};
    }
    if (c == ',') {
      scanner_.eat();
      const bool closes = scanner_.parse_whitespace() == ']';
      return std::unexpected(
          scanner_.peek_error(closes ? Syntax::kTrailingComma : Syntax::kTrailingCharacters));
    }
    if (c >= 0) return std::unexpected(scanner_.peek_error(Syntax::kTrailingCharacters));
    return std::unexpected(scanner_.peek_error(Syntax::kEofWhileParsingList));
  }
  // A value tree or buffered content: elements the reader left unread are an
  // invalid length, worded as each of the two reports it.
  const std::size_t used = state.count;
  for (;;) {
    auto more = seq_next(state);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto s = scanner_.ignore_value(skip_budget()); !s) return s;
  }
  scanner_.parse_whitespace();
  scanner_.eat();
  if (state.count == used) return {};
  if (mode_ == Mode::kValue) {
    return std::unexpected(plain(messages::invalid_length(state.count, "fewer elements in array")));
  }
  return std::unexpected(
      plain(messages::invalid_length(state.count, elements_text(used, " in sequence"))));
}

ScanResult<bool> ValueReader::map_next_key(MapState& state, std::string& key) {
  int c = scanner_.parse_whitespace();
  if (c == '}') return false;
  if (c == ',' && !state.first) {
    scanner_.eat();
    c = scanner_.parse_whitespace();
  } else if (c >= 0) {
    if (!state.first) {
      return std::unexpected(scanner_.peek_error(Syntax::kExpectedObjectCommaOrEnd));
    }
    state.first = false;
  } else {
    return std::unexpected(scanner_.peek_error(Syntax::kEofWhileParsingObject));
  }
  if (c == '"') {
    scanner_.eat();
    if (auto s = scanner_.parse_str(key); !s) return std::unexpected(s.error());
    return true;
  }
  if (c == '}') return std::unexpected(scanner_.peek_error(Syntax::kTrailingComma));
  if (c >= 0) return std::unexpected(scanner_.peek_error(Syntax::kKeyMustBeAString));
  return std::unexpected(scanner_.peek_error(Syntax::kEofWhileParsingValue));
}

ReadStatus ValueReader::end_map() {
  const int c = scanner_.parse_whitespace();
  if (c == '}') {
    scanner_.eat();
    return {};
  }
  if (c == ',') return std::unexpected(scanner_.peek_error(Syntax::kTrailingComma));
  if (c >= 0) return std::unexpected(scanner_.peek_error(Syntax::kTrailingCharacters));
  return std::unexpected(scanner_.peek_error(Syntax::kEofWhileParsingObject));
}

ReadStatus ValueReader::read_seq(std::string_view expected,
                                 FunctionRef<ReadStatus(ValueReader&)> element) {
  const int c = scanner_.parse_whitespace();
  if (c < 0) return std::unexpected(scanner_.peek_error(Syntax::kEofWhileParsingValue));
  if (c != '[') return std::unexpected(peek_invalid_type(expected));
  if (!enter()) return std::unexpected(scanner_.peek_error(Syntax::kRecursionLimitExceeded));
  scanner_.eat();
  SeqState state;
  ReadStatus visited;
  for (;;) {
    auto more = seq_next(state);
    if (!more) {
      visited = std::unexpected(more.error());
      break;
    }
    if (!*more) break;
    if (visited = element(*this); !visited) break;
  }
  if (!visited && !text_mode()) return visited;
  ReadStatus ended = end_seq(state);
  leave();
  if (!visited) return std::unexpected(fix(visited.error()));
  if (!ended) return std::unexpected(fix(ended.error()));
  return {};
}

ReadStatus ValueReader::read_map(std::string_view expected,
                                 FunctionRef<ReadStatus(std::string&&, ValueReader&)> entry) {
  const int c = scanner_.parse_whitespace();
  if (c < 0) return std::unexpected(scanner_.peek_error(Syntax::kEofWhileParsingValue));
  if (c != '{') return std::unexpected(peek_invalid_type(expected));
  if (!enter()) return std::unexpected(scanner_.peek_error(Syntax::kRecursionLimitExceeded));
  scanner_.eat();
  MapState state;
  ReadStatus visited;
  std::string key;
  for (;;) {
    auto more = map_next_key(state, key);
    if (!more) {
      visited = std::unexpected(more.error());
      break;
    }
    if (!*more) break;
    if (visited = scanner_.parse_object_colon(); !visited) break;
    if (visited = entry(std::move(key), *this); !visited) break;
  }
  if (!visited && !text_mode()) return visited;
  ReadStatus ended = end_map();
  leave();
  if (!visited) return std::unexpected(fix(visited.error()));
  if (!ended) return std::unexpected(fix(ended.error()));
  return {};
}

// ---------------------------------------------------------------------------
// Any value

template <typename Json>
ReadStatus ValueReader::any(Json* out) {
  const int c = scanner_.parse_whitespace();
  if (c < 0) return std::unexpected(scanner_.peek_error(Syntax::kEofWhileParsingValue));
  switch (c) {
    case 'n':
      scanner_.eat();
      if (auto s = scanner_.parse_ident("ull"); !s) return s;
      if (out) *out = nullptr;
      return {};
    case 't':
    case 'f':
      scanner_.eat();
      if (auto s = scanner_.parse_ident(c == 't' ? "rue" : "alse"); !s) return s;
      if (out) *out = (c == 't');
      return {};
    case '"': {
      scanner_.eat();
      if (auto s = scanner_.parse_str(scratch_); !s) return s;
      if (out) *out = scratch_;
      return {};
    }
    case '[': {
      if (!enter()) return std::unexpected(scanner_.peek_error(Syntax::kRecursionLimitExceeded));
      scanner_.eat();
      if (out) *out = Json::array();
      SeqState state;
      ReadStatus visited;
      for (;;) {
        auto more = seq_next(state);
        if (!more) {
          visited = std::unexpected(more.error());
          break;
        }
        if (!*more) break;
        Json* slot = nullptr;
        if (out) slot = &out->emplace_back(nullptr);
        if (visited = any(slot); !visited) break;
      }
      ReadStatus ended = visited ? end_seq(state) : ReadStatus{};
      leave();
      return visited ? ended : visited;
    }
    case '{': {
      if (!enter()) return std::unexpected(scanner_.peek_error(Syntax::kRecursionLimitExceeded));
      scanner_.eat();
      if (out) *out = Json::object();
      MapState state;
      ReadStatus visited;
      std::string key;
      for (;;) {
        auto more = map_next_key(state, key);
        if (!more) {
          visited = std::unexpected(more.error());
          break;
        }
        if (!*more) break;
        if (visited = scanner_.parse_object_colon(); !visited) break;
        Json* slot = nullptr;
        if (out) slot = &(*out)[key];
        if (visited = any(slot); !visited) break;
      }
      ReadStatus ended = visited ? end_map() : ReadStatus{};
      leave();
      return visited ? ended : visited;
    }
    default:
      break;
  }
  const bool negative = c == '-';
  if (!negative && !(c >= '0' && c <= '9')) {
    return std::unexpected(scanner_.peek_error(Syntax::kExpectedSomeValue));
  }
  if (negative) scanner_.eat();
  auto n = scanner_.parse_number(!negative);
  if (!n) return std::unexpected(n.error());
  if (out) {
    switch (n->kind) {
      case Number::Kind::kUnsigned: *out = n->u; break;
      case Number::Kind::kSigned: *out = n->i; break;
      case Number::Kind::kFloat: *out = n->f; break;
    }
  }
  return {};
}

ReadStatus ValueReader::read_any(nlohmann::json& out) { return any(&out); }
ReadStatus ValueReader::read_any(nlohmann::ordered_json& out) { return any(&out); }

// ---------------------------------------------------------------------------
// Records

ReadStatus ValueReader::read_record_fields(std::string_view name, const RecordOptions& options,
                                           FunctionRef<void(ObjectReader&)> describe) {
  const int c = scanner_.parse_whitespace();
  if (c < 0) return std::unexpected(scanner_.peek_error(Syntax::kEofWhileParsingValue));
  const bool array_form = c == '[' && options.allow_array_form;
  if (c != '{' && !array_form) {
    return std::unexpected(peek_invalid_type("struct " + std::string(name)));
  }
  if (!enter()) return std::unexpected(scanner_.peek_error(Syntax::kRecursionLimitExceeded));
  scanner_.eat();
  SeqState seq;
  ReadStatus visited = array_form ? record_from_seq(name, describe, seq)
                                  : record_from_map(options, describe);
  if (!visited && !text_mode()) return visited;
  ReadStatus ended = array_form ? end_seq(seq) : (text_mode() ? end_map() : ReadStatus{});
  if (!text_mode() && !array_form) {
    scanner_.parse_whitespace();
    scanner_.eat();
  }
  leave();
  if (!visited) return std::unexpected(fix(visited.error()));
  if (!ended) return std::unexpected(fix(ended.error()));
  return {};
}

ReadStatus ValueReader::record_from_map(const RecordOptions& options,
                                        FunctionRef<void(ObjectReader&)> describe) {
  const bool skips_tag = !skip_key_.empty() && remaining_depth_ == skip_depth_;
  ObjectReader fields(*this);
  MapState state;
  std::string key;
  for (;;) {
    auto more = map_next_key(state, key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (skips_tag && key == skip_key_) {
      if (auto s = scanner_.parse_object_colon(); !s) return s;
      if (auto s = scanner_.ignore_value(skip_budget()); !s) return s;
      continue;
    }
    fields.start(ObjectReader::Pass::kMatch, key);
    describe(fields);
    if (fields.error_) return std::unexpected(*fields.error_);
    if (fields.matched_) continue;
    if (options.deny_unknown_fields) {
      fields.start(ObjectReader::Pass::kNames);
      describe(fields);
      return std::unexpected(plain(messages::unknown_field(key, fields.names_)));
    }
    if (auto s = scanner_.parse_object_colon(); !s) return s;
    if (auto s = scanner_.ignore_value(skip_budget()); !s) return s;
  }
  fields.start(ObjectReader::Pass::kFinish);
  describe(fields);
  if (fields.error_) return std::unexpected(*fields.error_);
  return {};
}

ReadStatus ValueReader::record_from_seq(std::string_view name,
                                        FunctionRef<void(ObjectReader&)> describe,
                                        SeqState& state) {
  ObjectReader fields(*this);
  fields.seq_ = &state;
  fields.start(ObjectReader::Pass::kSeq);
  describe(fields);
  if (fields.short_at_) {
    const std::size_t at = *fields.short_at_;
    fields.start(ObjectReader::Pass::kNames);
    describe(fields);
    return std::unexpected(plain(messages::invalid_length(
        at, "struct " + std::string(name) + " with " + elements_text(fields.names_.size(), ""))));
  }
  if (fields.error_) return std::unexpected(*fields.error_);
  return {};
}

void ObjectReader::start(Pass pass, std::string_view key) {
  pass_ = pass;
  key_ = key;
  matched_ = false;
  next_index_ = 0;
  error_.reset();
  names_.clear();
}

void ObjectReader::visit(std::string_view key, Presence presence,
                         FunctionRef<ReadStatus(ValueReader&)> read,
                         FunctionRef<void()> fill_absent) {
  const std::size_t index = next_index_++;
  if (error_ || index >= kMaxFields) {
    if (!error_) error_ = ReadError{"record declares too many fields"};
    return;
  }
  switch (pass_) {
    case Pass::kMatch: {
      if (matched_ || key != key_) return;
      matched_ = true;
      if (seen_[index]) {
        error_ = ReadError{messages::duplicate_field(key)};
        return;
      }
      seen_[index] = true;
      if (auto s = reader_.scanner_.parse_object_colon(); !s) {
        error_ = s.error();
        return;
      }
      if (auto s = read(reader_); !s) error_ = s.error();
      return;
    }
    case Pass::kFinish:
      if (seen_[index]) return;
      if (presence == Presence::kRequired) {
        error_ = ReadError{messages::missing_field(key)};
        return;
      }
      fill_absent();
      return;
    case Pass::kSeq: {
      auto more = reader_.seq_next(*seq_);
      if (!more) {
        error_ = more.error();
        return;
      }
      if (*more) {
        if (auto s = read(reader_); !s) error_ = s.error();
      } else if (presence == Presence::kDefaulted) {
        fill_absent();
      } else {
        short_at_ = index;
        error_ = ReadError{};
      }
      return;
    }
    case Pass::kNames:
      names_.push_back(key);
      return;
  }
}

// ---------------------------------------------------------------------------
// Enumerations

ReadStatus ValueReader::variant_name(std::size_t count,
                                     FunctionRef<std::string_view(std::size_t)> name_at,
                                     std::size_t& index) {
  const int c = scanner_.parse_whitespace();
  if (c < 0) return std::unexpected(scanner_.peek_error(Syntax::kEofWhileParsingValue));
  if (c != '"') return std::unexpected(peek_invalid_type("variant identifier"));
  scanner_.eat();
  std::string name;
  if (auto s = scanner_.parse_str(name); !s) return s;
  for (std::size_t i = 0; i < count; ++i) {
    if (name_at(i) == name) {
      index = i;
      return {};
    }
  }
  std::vector<std::string_view> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) names.push_back(name_at(i));
  return std::unexpected(fix(plain(messages::unknown_variant(name, names))));
}

// Number of entries of the object at the cursor, which is left where it was.
ScanResult<std::size_t> ValueReader::count_entries() {
  const std::size_t start = scanner_.index();
  scanner_.eat();
  MapState state;
  std::string key;
  std::size_t count = 0;
  for (;;) {
    auto more = map_next_key(state, key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto s = scanner_.parse_object_colon(); !s) return std::unexpected(s.error());
    if (auto s = scanner_.ignore_value(skip_budget()); !s) return std::unexpected(s.error());
    ++count;
  }
  scanner_.set_index(start);
  return count;
}

ReadStatus ValueReader::read_variant_index(std::size_t count,
                                           FunctionRef<std::string_view(std::size_t)> name_at,
                                           std::size_t& index) {
  const int c = scanner_.parse_whitespace();
  if (c == '"') return variant_name(count, name_at, index);
  if (!text_mode()) {
    if (c != '{') return std::unexpected(peek_invalid_type("string or map"));
    auto entries = count_entries();
    if (!entries) return std::unexpected(entries.error());
    if (*entries != 1) {
      return std::unexpected(plain(messages::invalid_value(
          unexpected_kind(Unexpected::Kind::kMap), "map with a single key")));
    }
  } else if (c != '{') {
    return std::unexpected(scanner_.peek_error(c < 0 ? Syntax::kEofWhileParsingValue
                                                     : Syntax::kExpectedSomeValue));
  }
  // {"variant": null}
  if (!enter()) return std::unexpected(scanner_.peek_error(Syntax::kRecursionLimitExceeded));
  scanner_.eat();
  if (auto s = variant_name(count, name_at, index); !s) return s;
  if (auto s = scanner_.parse_object_colon(); !s) return s;
  if (auto s = read_unit(); !s) return s;
  leave();
  const int close = scanner_.parse_whitespace();
  if (close == '}') {
    scanner_.eat();
    return {};
  }
  return std::unexpected(scanner_.error(close < 0 ? Syntax::kEofWhileParsingObject
                                                  : Syntax::kExpectedSomeValue));
}

ReadStatus ValueReader::read_tagged(std::string_view tag_key, std::string_view enum_name,
                                    std::span<const std::string_view> tags,
                                    FunctionRef<ReadStatus(std::size_t, ValueReader&)> content) {
  const std::string expected = "internally tagged enum " + std::string(enum_name);
  const int c = scanner_.parse_whitespace();
  if (c < 0) return std::unexpected(scanner_.peek_error(Syntax::kEofWhileParsingValue));
  if (c != '{') return std::unexpected(peek_invalid_type(expected));
  const std::size_t start = scanner_.index();
  if (!enter()) return std::unexpected(scanner_.peek_error(Syntax::kRecursionLimitExceeded));
  scanner_.eat();

  // First pass: the whole object is taken in, finding the tag and checking
  // everything else as any JSON value (the depth limit holds throughout).
  std::optional<std::size_t> tag;
  MapState state;
  std::string key;
  ReadStatus visited;
  auto name_at = [&](std::size_t i) { return tags[i]; };
  for (;;) {
    auto more = map_next_key(state, key);
    if (!more) {
      visited = std::unexpected(more.error());
      break;
    }
    if (!*more) break;
    if (key == tag_key && tag) {
      visited = std::unexpected(plain(messages::duplicate_field(tag_key)));
      break;
    }
    if (visited = scanner_.parse_object_colon(); !visited) break;
    if (key == tag_key) {
      std::size_t index = 0;
      if (visited = variant_name(tags.size(), name_at, index); !visited) break;
      tag = index;
    } else if (visited = any<nlohmann::json>(nullptr); !visited) {
      break;
    }
  }
  if (visited && !tag) visited = std::unexpected(plain(messages::missing_field(tag_key)));
  if (!visited && !text_mode()) return visited;
  ReadStatus ended = end_map();
  leave();
  if (!visited) return std::unexpected(fix(visited.error()));
  if (!ended) return std::unexpected(fix(ended.error()));

  // Second pass: the variant reads its fields from the buffered object.
  ValueReader inner(scanner_.text().substr(start, scanner_.index() - start), Mode::kContent);
  inner.skip_key_ = tag_key;
  inner.skip_depth_ = kMaxDepth - 1;
  ReadStatus read = content(*tag, inner);
  if (!read) {
    ReadError e = read.error();
    e.line = 0;
    e.column = 0;
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace zarvo::json
