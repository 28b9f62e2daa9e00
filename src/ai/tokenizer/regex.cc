#include "ai/tokenizer/regex.h"

#include <mutex>

#include <oniguruma.h>

namespace zarvo::ai::tokenizer {
namespace {

// Far above what the published split patterns need on any input (they never
// backtrack much), far below what a catastrophic pattern would take.
constexpr unsigned long kRetryLimitInMatch = 1'000'000;
constexpr unsigned long kRetryLimitInSearch = 20'000'000;
constexpr unsigned int kMatchStackLimit = 1'000'000;

void init_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buffer[ONIG_MAX_ERROR_MESSAGE_LEN];
  int n = info != nullptr ? onig_error_code_to_str(buffer, code, info)
                          : onig_error_code_to_str(buffer, code);
  return std::string(reinterpret_cast<const char*>(buffer), n > 0 ? static_cast<std::size_t>(n) : 0);
}

struct MatchState {
  OnigRegion* region = onig_region_new();
  OnigMatchParam* param = onig_new_match_param();
  MatchState() {
    onig_initialize_match_param(param);
    onig_set_retry_limit_in_match_of_match_param(param, kRetryLimitInMatch);
    onig_set_retry_limit_in_search_of_match_param(param, kRetryLimitInSearch);
    onig_set_match_stack_limit_size_of_match_param(param, kMatchStackLimit);
  }
  ~MatchState() {
    onig_region_free(region, 1);
    onig_free_match_param(param);
  }
  MatchState(const MatchState&) = delete;
  MatchState& operator=(const MatchState&) = delete;
};

}  // namespace

Result<std::shared_ptr<const Regex>> Regex::compile(std::string_view pattern) {
  init_oniguruma();
  OnigRegex regex = nullptr;
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&regex, begin, begin + pattern.size(), ONIG_OPTION_CAPTURE_GROUP,
                    ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY, &info);
  if (rc != ONIG_NORMAL) {
    return make_errorf(ErrorKind::kParse, "invalid pattern `{}`: {}", pattern,
                       onig_message(rc, &info));
  }
  return std::shared_ptr<const Regex>(new Regex(regex, std::string(pattern)));
}

Regex::~Regex() { onig_free(static_cast<OnigRegex>(regex_)); }

Status Regex::find_all(std::string_view text,
                       std::vector<std::pair<std::size_t, std::size_t>>& out) const {
  // One match state per thread: a search needs its own region.
  thread_local MatchState state;
  auto* regex = static_cast<OnigRegex>(regex_);
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  std::size_t start = 0;
  while (start <= text.size()) {
    int r = onig_search_with_param(regex, str, end, str + start, end, state.region,
                                   ONIG_OPTION_NONE, state.param);
    if (r == ONIG_MISMATCH) break;
    if (r < 0) {
      return make_errorf(ErrorKind::kInvalidInput, "pattern `{}` failed: {}", pattern_,
                         onig_message(r, nullptr));
    }
    auto b = static_cast<std::size_t>(state.region->beg[0]);
    auto e = static_cast<std::size_t>(state.region->end[0]);
    if (e > b) {
      out.emplace_back(b, e);
      start = e;
    } else {
      // An empty match: step over one character so the search moves on.
      if (b >= text.size()) break;
      std::size_t next = b + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      start = next;
    }
  }
  return ok();
}

Result<Pattern> Pattern::from_json(const Node& node) {
  Pattern p;
  if (auto s = node.get("String")) {
    ZARVO_ASSIGN_OR_RETURN(p.literal_, s->as_string());
    if (p.literal_.empty()) return s->error("empty pattern");
    return p;
  }
  if (auto r = node.get("Regex")) {
    ZARVO_ASSIGN_OR_RETURN(auto text, r->as_string());
    auto regex = Regex::compile(text);
    if (!regex) return r->error(regex.error().message());
    p.regex_ = std::move(*regex);
    return p;
  }
  return node.error("expected `String` or `Regex`");
}

Status Pattern::find_all(std::string_view text,
                         std::vector<std::pair<std::size_t, std::size_t>>& out) const {
  if (regex_) return regex_->find_all(text, out);
  std::size_t pos = 0;
  while ((pos = text.find(literal_, pos)) != std::string_view::npos) {
    out.emplace_back(pos, pos + literal_.size());
    pos += literal_.size();
  }
  return ok();
}

}  // namespace zarvo::ai::tokenizer
