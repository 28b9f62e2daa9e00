/*
 * Reads an XMP sidecar through expat callbacks in one pass, without building a tree. Start tags
 * push an element, text gathers in the innermost open one, and end tags pop it and decide from its
 * name and its two nearest ancestors whether the text is wanted. The callbacks share one
 * ParseState, whose values are handed back only when the whole document has parsed.
 */
#include "ingestion/steps/metadata_step_xmp.h"

#include <expat.h>

#include <charconv>
#include <limits>
#include <memory>

#include <fmt/format.h>

namespace zarvo::ingestion::steps {
namespace {

constexpr const char* kDoctypeRefused = "XMP document type declarations are not accepted";

struct OpenElement {
  std::string local_name;
  std::string text;  // direct character data
};

struct ParseState {
  XML_Parser parser = nullptr;
  std::vector<OpenElement> stack;
  XmpSidecarValues values;
  bool refused = false;
};

// The parser is created without namespace processing, so names arrive with their prefix:
// "dc:title" gives "title", and a name without a colon is kept whole.
std::string local_name_of(const XML_Char* name) {
  std::string_view full(name);
  const auto colon = full.rfind(':');
  return std::string(colon == std::string_view::npos ? full : full.substr(colon + 1));
}

std::optional<std::uint8_t> parse_rating(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars takes no plus sign, hence the strip above; this digit check then refuses "+-5" and
  // "-1". Further down, "4.5" fails because parsing stops at the dot, and "300" because it exceeds
  // 255.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char**) {
  auto* state = static_cast<ParseState*>(user);
  state->stack.push_back(OpenElement{local_name_of(name), {}});
}

void XMLCALL on_end(void* user, const XML_Char*) {
  auto* state = static_cast<ParseState*>(user);
  OpenElement element = std::move(state->stack.back());
  state->stack.pop_back();
  // The element is already popped, so depth - 1 is its parent and depth - 2 its grandparent. For
  // an li inside Alt inside title these are "Alt" and "title". The depth < 2 test below keeps the
  // unsigned subtraction from wrapping.
  const std::size_t depth = state->stack.size();
  if (element.local_name == "Rating") {
    if (auto rating = parse_rating(element.text)) state->values.rating = rating;
    return;
  }
  if (element.local_name != "li" || element.text.empty() || depth < 2) return;
  const std::string& container = state->stack[depth - 1].local_name;
  const std::string& owner = state->stack[depth - 2].local_name;
  if (container == "Alt" && owner == "title") state->values.title = element.text;
  if (container == "Alt" && owner == "description") state->values.description = element.text;
  if (container == "Bag" && owner == "subject") state->values.keywords.push_back(element.text);
}

void XMLCALL on_text(void* user, const XML_Char* s, int len) {
  auto* state = static_cast<ParseState*>(user);
  // Expat may deliver one run of text in several pieces, none of them null-terminated, so each is
  // appended by length.
  if (!state->stack.empty()) state->stack.back().text.append(s, static_cast<std::size_t>(len));
}

// Any document type declaration ends the parse before its content is read.
void XMLCALL on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* state = static_cast<ParseState*>(user);
  state->refused = true;
  // XML_FALSE makes the stop final rather than a resumable pause, and XML_Parse then returns an
  // error status.
  XML_StopParser(state->parser, XML_FALSE);
}

// Never followed; the parse is stopped at the declaration already.
int XMLCALL on_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;
}

}  // namespace

// A source without an extension, such as "clip", yields "clip.xmp" twice.
std::vector<std::filesystem::path> xmp_sidecar_candidates(const std::filesystem::path& source) {
  std::filesystem::path replaced = source;
  replaced.replace_extension("xmp");
  std::filesystem::path appended = source;
  appended += ".xmp";
  return {replaced, appended};
}

Result<XmpSidecarValues> parse_xmp_sidecar(std::string_view xml) {
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"), XML_ParserFree);
  if (!parser) return make_error("cannot create an XML parser", ErrorKind::kInternal);
  ParseState state;
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  XML_SetExternalEntityRefHandler(parser.get(), on_external_entity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_Parse takes its length as an int, so a larger size must be turned away before the cast.
  if (xml.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return make_error("XMP sidecar is too large", ErrorKind::kInvalidInput);
  }
  const XML_Status status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  // Tested before the status, because a refused document also fails the parse and would otherwise
  // be reported with expat's generic abort message.
  if (state.refused) return make_error(kDoctypeRefused, ErrorKind::kInvalidInput);
  if (status != XML_STATUS_OK) {
    // Expat counts columns from 0, so an error at the first character of a line is reported as
    // column 1.
    return make_errorf(ErrorKind::kParse, "{} at line {} column {}", XML_ErrorString(XML_GetErrorCode(parser.get())),
                       XML_GetCurrentLineNumber(parser.get()), XML_GetCurrentColumnNumber(parser.get()) + 1);
  }
  return std::move(state.values);
}

}  // namespace zarvo::ingestion::steps
