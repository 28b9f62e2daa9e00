// Hand-run comparison of our encodings with the reference library's, used by
// scripts/tokenizer_reference.sh after it has rewritten the expected files:
//
//   ai_tokenizer_reference_compare REFERENCE_DIR NAME=TOKENIZER_JSON...
//
// Prints one summary line per file (texts compared, ids equal, offsets
// equal; a text counts as equal when its encodings with and without special
// tokens both are) and then each text that differs, with its cause when the
// known-differences list gives one. Exits non-zero when a difference is not
// on that list.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/tokenizer/reference_check.h"

namespace ref = zarvo::ai::tokenizer::reference;
using zarvo::ai::tokenizer::Tokenizer;

// Exit codes: 2 for a bad command line or an unreadable corpus, 1 when a tokenizer or its expected
// file cannot be loaded or a difference has no listed cause, 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: ai_tokenizer_reference_compare REFERENCE_DIR NAME=TOKENIZER_JSON...\n", stderr);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // read_json gives null for a file it cannot open and a discarded value for one that does not
  // parse; neither is an array, so the is_array check covers both. The known list is not checked:
  // known_difference treats a non-array as an empty list, so every difference then counts as
  // unexplained.
  const nlohmann::json corpus = ref::read_json(dir / "corpus.json");
  const nlohmann::json known = ref::read_json(dir / "known_differences.json");
  if (!corpus.is_array()) {
    fmt::print(stderr, "cannot read {}\n", (dir / "corpus.json").string());
    return 2;
  }
  // Expanded once and kept in corpus order, because the expected entries of each tokenizer refer
  // to texts by index.
  std::vector<std::string> texts;
  for (const auto& item : corpus) texts.push_back(ref::expand(item));
  bool unexplained = false;
  std::vector<std::string> details;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Only the first '=' separates, so a path may contain one but a name may not: "a=b=c" gives
    // name "a" and path "b=c".
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      fmt::print(stderr, "expected NAME=TOKENIZER_JSON, got {}\n", arg);
      return 2;
    }
    const std::string name = arg.substr(0, eq);
    auto tok = Tokenizer::from_file(arg.substr(eq + 1));
    const nlohmann::json expected = ref::read_json(dir / (name + ".expected.json"));
    if (!tok || !expected.is_array()) {
      fmt::print("{}: cannot load: {}\n", name, tok ? "no expected file" : tok.error().message());
      unexplained = true;
      continue;
    }
    std::size_t compared = 0, ids_equal = 0, offsets_equal = 0, all_equal = 0;
    for (const auto& entry : expected) {
      const auto index = entry.at("index").get<std::size_t>();
      // An entry past the end of the corpus is left out of the compared count too.
      if (index >= texts.size()) continue;
      const std::string& text = texts[index];
      ++compared;
      bool ids_ok = true, offsets_ok = true, all_ok = true;
      std::vector<std::string> what;
      for (bool special : {true, false}) {
        const ref::Parts want = ref::expected_parts(entry[special ? "with_special" : "without_special"]);
        const ref::Parts got = ref::parts_of(*tok, text, special);
        if (want == got) continue;
        all_ok = false;
        // A failed encoding has empty digests, so two different errors would look like equal ids
        // and offsets; comparing the errors as well keeps such a text out of both counts.
        if (want.error != got.error || want.ids != got.ids) ids_ok = false;
        if (want.error != got.error || want.offsets != got.offsets) offsets_ok = false;
        if (want.error || got.error) {
          what.push_back(fmt::format("error `{}` vs ours `{}`", want.error.value_or("none"),
                                     got.error.value_or("none")));
        } else {
          if (want.ids != got.ids) what.push_back(fmt::format("ids ({} vs {} tokens)", want.size, got.size));
          if (want.offsets != got.offsets) what.push_back("offsets");
          if (want.masks != got.masks) what.push_back("masks");
          if (want.decoded != got.decoded) what.push_back("decoded text");
        }
        // The suffix goes on the last item of this pass only: "ids (5 vs 4 tokens); offsets with
        // special tokens" describes one pass.
        what.back() += special ? " with special tokens" : " without special tokens";
      }
      ids_equal += ids_ok;
      offsets_equal += offsets_ok;
      all_equal += all_ok;
      if (!all_ok) {
        const auto cause = ref::known_difference(known, name, index);
        if (!cause) unexplained = true;
        // The cut is by bytes and can split a UTF-8 character; {:?} prints the leftover bytes as
        // escapes.
        std::string shown = text.size() > 60 ? text.substr(0, 60) + "..." : text;
        details.push_back(fmt::format("  {} #{} ({} bytes) {:?}: {}; cause: {}", name, index, text.size(), shown,
                                      fmt::join(what, "; "), cause.value_or("UNKNOWN")));
      }
    }
    fmt::print("{}: {} texts compared, ids equal {}, offsets equal {}, all equal {}\n", name, compared, ids_equal,
               offsets_equal, all_equal);
  }
  for (const auto& d : details) fmt::print("{}\n", d);
  return unexplained ? 1 : 0;
}
