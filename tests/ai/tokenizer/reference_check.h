// Comparison of our encodings with the reference library's, shared by the
// reference tests and the hand-run comparison tool: the corpus, the expected
// files make_reference.js writes (short encodings in full, long ones as
// digests) and the list of known differences.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/tokenizer/tokenizer.h"
#include "base/hash.h"

namespace zarvo::ai::tokenizer::reference {

inline nlohmann::json read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  return nlohmann::json::parse(in, nullptr, false);
}

// A corpus entry: a string, or {"repeat": [[part, count], ...]}.
inline std::string expand(const nlohmann::json& entry) {
  if (entry.is_string()) return entry.get<std::string>();
  std::string out;
  for (const auto& part : entry.at("repeat")) {
    const std::string piece = part.at(0).get<std::string>();
    const auto count = part.at(1).get<std::size_t>();
    out.reserve(out.size() + piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) out.append(piece);
  }
  return out;
}

inline std::string digest(std::string_view s) { return base::sha256_hex(s).substr(0, 16); }

template <typename T>
std::string joined(const std::vector<T>& v) {
  return fmt::format("{}", fmt::join(v, ","));
}

// What one encoding is compared on.
struct Parts {
  std::optional<std::string> error;
  std::size_t size = 0;
  std::string ids, offsets, masks, decoded;
  friend bool operator==(const Parts&, const Parts&) = default;
};

inline Parts parts_of(const Tokenizer& tok, const std::string& text, bool special) {
  Parts p;
  auto e = tok.encode(text, special);
  if (!e) {
    p.error = e.error().message();
    return p;
  }
  p.size = e->size();
  p.ids = digest(joined(e->ids));
  std::vector<std::string> offsets;
  offsets.reserve(e->offsets.size());
  for (const Offset& o : e->offsets) offsets.push_back(fmt::format("{}:{}", o.start, o.end));
  p.offsets = digest(joined(offsets));
  p.masks = digest(joined(e->type_ids) + "|" + joined(e->attention_mask));
  auto decoded = tok.decode(e->ids, false);
  auto skipped = tok.decode(e->ids, true);
  std::string both = (decoded ? *decoded : "(decode failed)") + std::string(1, '\0') +
                     (skipped ? *skipped : "(decode failed)");
  p.decoded = digest(both);
  return p;
}

// The expected parts of an entry of an expected file, full or digested.
inline Parts expected_parts(const nlohmann::json& want) {
  Parts p;
  if (want.contains("error")) {
    p.error = want["error"].get<std::string>();
    return p;
  }
  if (want["ids"].is_string()) {
    p.size = want["size"].get<std::size_t>();
    p.ids = want["ids"].get<std::string>();
    p.offsets = want["offsets"].get<std::string>();
    p.masks = want["masks"].get<std::string>();
    p.decoded = want["decoded"].get<std::string>();
    return p;
  }
  auto ids = want["ids"].get<std::vector<std::uint32_t>>();
  p.size = ids.size();
  p.ids = digest(joined(ids));
  std::vector<std::string> offsets;
  for (const auto& o : want["offsets"]) offsets.push_back(fmt::format("{}:{}", o.at(0).get<std::size_t>(),
                                                                        o.at(1).get<std::size_t>()));
  p.offsets = digest(joined(offsets));
  p.masks = digest(joined(want["type_ids"].get<std::vector<std::uint32_t>>()) + "|" +
                   joined(want["attention_mask"].get<std::vector<std::uint32_t>>()));
  p.decoded = digest(want["decoded"].get<std::string>() + std::string(1, '\0') +
                     want["decoded_skip_special"].get<std::string>());
  return p;
}

// Known differences: {"file": name, "index": corpus index, "cause": text}.
inline std::optional<std::string> known_difference(const nlohmann::json& known, const std::string& file,
                                                   std::size_t index) {
  if (!known.is_array()) return std::nullopt;
  for (const auto& k : known) {
    if (k.value("file", "") == file && k.value("index", std::size_t{0}) == index && k.contains("cause"))
      return k["cause"].get<std::string>();
  }
  return std::nullopt;
}

}  // namespace zarvo::ai::tokenizer::reference
