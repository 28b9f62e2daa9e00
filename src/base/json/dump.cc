/*
 * Turns a value tree into JSON text by recursive descent, appending to a single string. Each
 * `dump` overload starts a Writer at depth 0; `write` picks the form by the value's type and comes
 * back to itself through the object and array writers, one level deeper each time. Member names
 * and string values share `append_quoted`, so both get the same escapes.
 */
#include "base/json/dump.h"

#include "base/json/float_format.h"

namespace zarvo::json {
namespace {

// Member order is the tree's own iteration order: sorted by key for nlohmann::json, insertion
// order for ordered_json.
template <typename Json>
class Writer {
 public:
  Writer(std::string& out, int indent) : out_(out), indent_(indent) {}

  void write(const Json& value, int depth) {
    switch (value.type()) {
      case nlohmann::json::value_t::object:
        write_object(value, depth);
        break;
      case nlohmann::json::value_t::array:
        write_array(value, depth);
        break;
      case nlohmann::json::value_t::string:
        append_quoted(out_, value.template get_ref<const typename Json::string_t&>());
        break;
      case nlohmann::json::value_t::boolean:
        out_ += value.template get<bool>() ? "true" : "false";
        break;
      case nlohmann::json::value_t::number_integer:
        out_ += std::to_string(value.template get<std::int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        out_ += std::to_string(value.template get<std::uint64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        out_ += format_f64(value.template get<double>());
        break;
      default:  // null, and the binary/discarded kinds JSON text cannot hold
        out_ += "null";
        break;
    }
  }

 private:
  void write_object(const Json& value, int depth) {
    // Handled first because the closing `newline` below would otherwise put the two braces on
    // separate lines in indented mode.
    if (value.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      append_quoted(out_, it.key());
      out_ += indent_ >= 0 ? ": " : ":";
      write(it.value(), depth + 1);
    }
    newline(depth);
    out_ += '}';
  }

  void write_array(const Json& value, int depth) {
    if (value.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      write(element, depth + 1);
    }
    newline(depth);
    out_ += ']';
  }

  // Does nothing in compact mode, so callers need no check of their own. With indent 2, depth 3
  // gives a line break and 6 spaces; indent 0 still breaks lines.
  void newline(int depth) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(indent_), ' ');
  }

  std::string& out_;
  int indent_;
};

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Unsigned, since plain char may be signed: a UTF-8 byte such as 0xC3 would then be negative,
    // pass the `< 0x20` test and be escaped.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string dump(const nlohmann::json& value, int indent) {
  std::string out;
  Writer<nlohmann::json>(out, indent).write(value, 0);
  return out;
}

std::string dump(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  Writer<nlohmann::ordered_json>(out, indent).write(value, 0);
  return out;
}

}  // namespace zarvo::json
