#include "ai/tokenizer/regex.h"

#include <cctype>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <oniguruma.h>

#include "base/thread_slot.h"

namespace zarvo::ai::tokenizer {
namespace {

// Far above what the published split patterns need on any input (they never
// backtrack much), far below what a catastrophic pattern would take.
constexpr unsigned long kRetryLimitInMatch = 1'000'000;
constexpr unsigned long kRetryLimitInSearch = 20'000'000;
constexpr unsigned int kMatchStackLimit = 1'000'000;
// A match that would need more stack than that (one run of a million
// letters, say) is looked for in a window of this many bytes instead, so such
// a run is split into pieces of at most this size. Well below the stack limit
// at one or two stack entries per character.
constexpr std::size_t kRunWindowBytes = 256 * 1024;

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

// The character classes of a pattern, spelled out from ICU's Unicode data.
// Oniguruma carries its own tables, of its own Unicode version; the
// normalizers and the rest of the pipeline take theirs from ICU, so a
// pattern's \p{..}, \s, \d and \w are rewritten as explicit ranges and all
// stages agree on what a letter, a number, a symbol or a space is.
class ClassRewriter {
 public:
  explicit ClassRewriter(std::string_view pattern) : p_(pattern) {}

  std::string run() {
    out_.reserve(p_.size() * 2);
    int depth = 0;  // nesting of [...] classes
    std::size_t i = 0;
    while (i < p_.size()) {
      char ch = p_[i];
      if (ch == '\\' && i + 1 < p_.size()) {
        i = escape(i, depth > 0);
        continue;
      }
      if (ch == '[') {
        if (depth > 0 && i + 1 < p_.size() && p_[i + 1] == ':') {
          // A POSIX bracket inside a class: copied as written.
          std::size_t close = p_.find(":]", i + 2);
          if (close != std::string_view::npos) {
            out_.append(p_.substr(i, close + 2 - i));
            i = close + 2;
            continue;
          }
        }
        ++depth;
        out_.push_back(ch);
        ++i;
        // A `]` right after the opening (or after `^`) is a literal.
        if (i < p_.size() && p_[i] == '^') out_.push_back(p_[i++]);
        if (i < p_.size() && p_[i] == ']') out_.push_back(p_[i++]);
        continue;
      }
      if (ch == ']' && depth > 0) --depth;
      out_.push_back(ch);
      ++i;
    }
    return out_;
  }

 private:
  // Rewrites the escape at `i` (a backslash); returns the index after it.
  std::size_t escape(std::size_t i, bool in_class) {
    char kind = p_[i + 1];
    std::string spec;
    std::size_t next = i + 2;
    bool negate = false;
    switch (kind) {
      case 'p':
      case 'P': {
        negate = kind == 'P';
        std::string_view name;
        if (next < p_.size() && p_[next] == '{') {
          std::size_t close = p_.find('}', next);
          if (close == std::string_view::npos) return copy_escape(i);
          name = p_.substr(next + 1, close - next - 1);
          next = close + 1;
        } else if (next < p_.size() && static_cast<unsigned char>(p_[next]) < 0x80) {
          name = p_.substr(next, 1);
          next += 1;
        } else {
          return copy_escape(i);
        }
        if (name.starts_with('^')) {
          negate = !negate;
          name.remove_prefix(1);
        }
        if (name.empty()) return copy_escape(i);
        for (char c : name) {
          if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ' ' || c == '-' || c == '='))
            return copy_escape(i);
        }
        spec = fmt::format("[\\p{{{}}}]", name);
        break;
      }
      case 's':
      case 'S':
        negate = kind == 'S';
        spec = "[\\p{White_Space}]";
        break;
      case 'd':
      case 'D':
        negate = kind == 'D';
        spec = "[\\p{Nd}]";
        break;
      case 'w':
      case 'W':
        negate = kind == 'W';
        // As Oniguruma (and Unicode regular expressions) define a word character.
        spec = "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";
        break;
      default:
        return copy_escape(i);
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString::fromUTF8(spec), status);
    if (U_FAILURE(status)) return copy_escape(i);
    if (negate) set.complement();
    // UTF-8 text holds no surrogates, and Oniguruma refuses them in a class.
    set.remove(0xD800, 0xDFFF);
    if (set.isEmpty()) return copy_escape(i);
    if (!in_class) out_.push_back('[');
    for (int32_t r = 0; r < set.getRangeCount(); ++r) {
      UChar32 a = set.getRangeStart(r);
      UChar32 b = set.getRangeEnd(r);
      if (a == b) out_.append(fmt::format("\\x{{{:X}}}", a));
      else out_.append(fmt::format("\\x{{{:X}}}-\\x{{{:X}}}", a, b));
    }
    if (!in_class) out_.push_back(']');
    return next;
  }

  // Copies the backslash and the whole character after it.
  std::size_t copy_escape(std::size_t i) {
    std::size_t end = i + 2;
    while (end < p_.size() && (static_cast<unsigned char>(p_[end]) & 0xC0) == 0x80) ++end;
    out_.append(p_.substr(i, end - i));
    return end;
  }

  std::string_view p_;
  std::string out_;
};

struct MatchState {
  OnigRegion* region = onig_region_new();
  OnigMatchParam* param = onig_new_match_param();
  MatchState() {
    if (param == nullptr) return;  // out of memory: find_all refuses the state
    onig_initialize_match_param(param);
    onig_set_retry_limit_in_match_of_match_param(param, kRetryLimitInMatch);
    onig_set_retry_limit_in_search_of_match_param(param, kRetryLimitInSearch);
    onig_set_match_stack_limit_size_of_match_param(param, kMatchStackLimit);
  }
  ~MatchState() {
    if (region != nullptr) onig_region_free(region, 1);
    if (param != nullptr) onig_free_match_param(param);
  }
  MatchState(const MatchState&) = delete;
  MatchState& operator=(const MatchState&) = delete;
};

}  // namespace

Result<std::shared_ptr<const Regex>> Regex::compile(std::string_view pattern) {
  init_oniguruma();
  OnigRegex regex = nullptr;
  OnigErrorInfo info{};
  std::string rewritten = ClassRewriter(pattern).run();
  const auto* begin = reinterpret_cast<const OnigUChar*>(rewritten.data());
  int rc = onig_new(&regex, begin, begin + rewritten.size(), ONIG_OPTION_CAPTURE_GROUP,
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
  // One match state per thread: a search needs its own region. In a
  // ThreadSlot, not a thread_local: glibc aborts the process when it cannot
  // register a thread_local's destructor.
  static base::ThreadSlot<MatchState> states;
  MatchState* held = states.get();
  if (held == nullptr || held->region == nullptr || held->param == nullptr) {
    return make_error("out of memory for a regular-expression match", ErrorKind::kInternal);
  }
  MatchState& state = *held;
  auto* regex = static_cast<OnigRegex>(regex_);
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  // An empty text has no matches, not even an empty one: a Replace of an
  // empty text leaves it empty.
  if (text.empty()) return ok();
  std::size_t start = 0;
  bool windowed = false;  // the last match was cut at the end of a window
  // Where the last match ended: an empty match there is the same place
  // found again and is not counted.
  std::optional<std::size_t> last_end;
  while (start <= text.size()) {
    const bool long_rest = text.size() - start > kRunWindowBytes;
    int r = ONIGERR_MATCH_STACK_LIMIT_OVER;
    if (!windowed || !long_rest) {
      r = onig_search_with_param(regex, str, end, str + start, end, state.region, ONIG_OPTION_NONE,
                                 state.param);
    }
    windowed = false;
    if (r == ONIGERR_MATCH_STACK_LIMIT_OVER && long_rest) {
      std::size_t window_end = start + kRunWindowBytes;
      while (window_end > start && (static_cast<unsigned char>(text[window_end]) & 0xC0) == 0x80) --window_end;
      const auto* wend = str + window_end;
      r = onig_search_with_param(regex, str, wend, str + start, wend, state.region, ONIG_OPTION_NONE,
                                 state.param);
      if (r == ONIG_MISMATCH) {
        // Nothing starts in this window: the next one starts where it ends.
        start = window_end;
        windowed = true;
        continue;
      }
      // A match cut at the window's end is a piece of a long run; the next
      // search goes on with a window straight away.
      windowed = r >= 0 && static_cast<std::size_t>(state.region->end[0]) == window_end;
    }
    if (r == ONIG_MISMATCH) break;
    if (r < 0) {
      return make_errorf(ErrorKind::kInvalidInput, "pattern `{}` failed: {}", pattern_,
                         onig_message(r, nullptr));
    }
    auto b = static_cast<std::size_t>(state.region->beg[0]);
    auto e = static_cast<std::size_t>(state.region->end[0]);
    if (e > b) {
      out.emplace_back(b, e);
      last_end = e;
      start = e;
    } else {
      // An empty match counts (it splits, a Replace inserts there) unless it
      // sits where the last match ended; then the search steps over one
      // character so it moves on.
      if (last_end != b) {
        out.emplace_back(b, e);
        last_end = e;
      }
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
