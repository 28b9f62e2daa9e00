// Models: WordPiece (greedy longest match) and BPE (ranked merges, with the
// byte-fallback and unknown-token rules of the published files).
#include <algorithm>
#include <queue>

#include "ai/tokenizer/components.h"

namespace zarvo::ai::tokenizer {
namespace {

// Vocabulary ids index tables, so an id far beyond any real vocabulary is
// refused instead of sizing a table after it.
constexpr std::uint64_t kMaxVocabId = (1u << 24) - 1;

// The token text of each id, for ids present in the vocabulary.
struct VocabTables {
  // Move these tables, do not copy them: moving the map keeps its nodes, while a copy's `reverse`
  // would still point at the keys of the original map.
  TokenMap vocab;
  // Keys of `vocab` by id (null for gaps); the map's nodes never move.
  std::vector<const std::string*> reverse;

  const std::string* lookup(std::uint32_t id) const { return id < reverse.size() ? reverse[id] : nullptr; }
  std::optional<std::uint32_t> find(std::string_view token) const {
    auto it = vocab.find(token);
    if (it == vocab.end()) return std::nullopt;
    return it->second;
  }
};

Result<VocabTables> read_vocab(const Node& node) {
  if (!node.is_object()) return node.error("expected an object");
  VocabTables t;
  t.vocab.reserve(node.size());
  std::uint32_t max_id = 0;
  for (const auto& [key, value] : node.value().items()) {
    // The range is checked on 64 bits before narrowing, so a huge id cannot wrap round to a small
    // one.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > kMaxVocabId)
      return node.member(key, value).error(fmt::format("expected a token id up to {}", kMaxVocabId));
    auto id = static_cast<std::uint32_t>(value.get<std::uint64_t>());
    max_id = std::max(max_id, id);
    t.vocab.emplace(key, id);
  }
  // Sized by the largest id, not by the number of tokens: ids 0 and 5 give six entries, four of
  // them null. An empty vocabulary keeps an empty table.
  if (!t.vocab.empty()) t.reverse.assign(max_id + 1, nullptr);
  for (const auto& [token, id] : t.vocab) t.reverse[id] = &token;
  return t;
}

// Character length read from the lead byte alone; 0xC3 >> 5 is 6, which gives 2. Any other byte,
// even a stray continuation byte, gives 4, so the caller must limit the result to the bytes left.
std::size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

// Merges by the ids of their two parts: an open-addressing table, since a
// large vocabulary holds hundreds of thousands of them and encoding looks
// them up constantly.
class MergeTable {
 public:
  struct Merge {
    std::uint32_t rank;
    std::uint32_t new_id;
  };

  void reserve(std::size_t n) {
    // The capacity is a power of two so that `& mask_` can stand in for a modulo, and at least
    // twice `n`: 100 entries get 256 slots. The slots are wiped, so call this before inserting;
    // only grow() puts old entries back.
    std::size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    slots_.assign(cap, Slot{kEmpty, {}});
    mask_ = cap - 1;
  }

  // A later merge of the same pair replaces the earlier one.
  void insert_or_assign(std::uint32_t a, std::uint32_t b, Merge m) {
    // Keeping the table no more than half full before each insert guarantees the empty slot that
    // ends every probe. It also allocates the first slots of a table that was never reserved,
    // where 0 >= 0 holds.
    if (size_ * 2 >= slots_.size()) grow();
    std::uint64_t key = pack(a, b);
    for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].key == kEmpty) {
        slots_[i] = {key, m};
        ++size_;
        return;
      }
      if (slots_[i].key == key) {
        slots_[i].merge = m;
        return;
      }
    }
  }

  const Merge* find(std::uint32_t a, std::uint32_t b) const {
    // A table that never got a merge may have no slots, so indexing it would read out of bounds.
    if (size_ == 0) return nullptr;
    std::uint64_t key = pack(a, b);
    for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return &slots_[i].merge;
      // Probing can stop at the first empty slot because entries are never removed one by one.
      if (slots_[i].key == kEmpty) return nullptr;
    }
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};  // ids stay below 2^24
  struct Slot {
    std::uint64_t key;
    Merge merge;
  };
  // The order of the parts matters: (1, 2) and (2, 1) are different keys.
  static std::uint64_t pack(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }
  // The slot comes from the low bits alone, while the left id sits in the high half of the key.
  // The shifts bring those bits down, so pairs that share a right part do not all start at the
  // same slot.
  static std::size_t hash(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return static_cast<std::size_t>(k);
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    reserve(std::max<std::size_t>(size_ * 2, 8));
    // Inserting counts the entries again, so the count starts over. The new table has at least
    // four slots for each old entry, so this loop cannot trigger another growth.
    size_ = 0;
    for (const Slot& s : old)
      if (s.key != kEmpty) insert_or_assign(static_cast<std::uint32_t>(s.key >> 32), static_cast<std::uint32_t>(s.key), s.merge);
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// Splits a word from the left, taking the longest vocabulary entry at each step; pieces after the
// first are looked up with the prefix in front. With "un" and "##happy", "unhappy" gives the
// ranges 0..2 and 2..7.
class WordPiece final : public Model {
 public:
  WordPiece(VocabTables tables, std::string unk, std::string prefix, std::size_t max_chars)
      : t_(std::move(tables)), unk_(std::move(unk)), prefix_(std::move(prefix)), max_chars_(max_chars) {
    // No entry is longer than this, so tokenize() need not try longer substrings. The bound
    // ignores the prefix, which makes it generous for later pieces but never too small.
    for (const auto& [token, id] : t_.vocab) max_token_bytes_ = std::max(max_token_bytes_, token.size());
  }

  Status tokenize(std::string_view word, std::vector<ModelToken>& out) const override {
    if (word.empty()) return ok();
    std::size_t chars = 0;
    for (char ch : word)
      if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++chars;
    if (chars > max_chars_) return push_unk(word, out);
    // `out` may already hold the tokens of earlier words; this marks where the present word's
    // tokens begin.
    std::size_t first = out.size();
    std::string scratch = prefix_;
    std::size_t start = 0;
    while (start < word.size()) {
      std::size_t limit = std::min(word.size(), start + max_token_bytes_);
      std::size_t end = limit;
      // Never cut inside a character.
      while (end > start && end < word.size() && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
      std::optional<std::uint32_t> found;
      while (end > start) {
        std::string_view sub = word.substr(start, end - start);
        if (start > 0) {
          // Cuts back to the prefix and reuses the buffer, which avoids a new string for each
          // candidate.
          scratch.resize(prefix_.size());
          scratch.append(sub);
          found = t_.find(scratch);
        } else {
          found = t_.find(sub);
        }
        if (found) break;
        --end;
        while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
      }
      // One part without a match makes the whole word unknown: the pieces already found are
      // dropped and a single token covers the word.
      if (!found) {
        out.resize(first);
        return push_unk(word, out);
      }
      out.push_back({*found, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)});
      start = end;
    }
    return ok();
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return t_.find(token); }
  const std::string* id_to_token(std::uint32_t id) const override { return t_.lookup(id); }
  const TokenMap& vocab() const override { return t_.vocab; }
  std::size_t size() const override { return t_.reverse.size(); }

 private:
  // The unknown token is looked up only when needed, so a vocabulary without it still loads, and
  // fails at the first word that needs it.
  Status push_unk(std::string_view word, std::vector<ModelToken>& out) const {
    auto unk = t_.find(unk_);
    if (!unk) return make_errorf(ErrorKind::kInvalidInput, "unknown token `{}` is not in the vocabulary", unk_);
    out.push_back({*unk, 0, static_cast<std::uint32_t>(word.size())});
    return ok();
  }

  VocabTables t_;
  std::string unk_;
  std::string prefix_;
  std::size_t max_chars_;
  std::size_t max_token_bytes_ = 1;
};

struct BpeOptions {
  std::optional<std::string> unk;
  std::string prefix;  // continuing_subword_prefix
  std::string suffix;  // end_of_word_suffix
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
};

// Starts from single characters and joins neighbours by merge rank. initial_symbols() builds the
// list, apply_merges() joins symbols within it, and tokenize() reports those that are left.
class Bpe final : public Model {
 public:
  using Merge = MergeTable::Merge;

  Bpe(VocabTables tables, MergeTable merges, BpeOptions options)
      : t_(std::move(tables)), merges_(std::move(merges)), o_(std::move(options)) {
    // Looks up the 256 byte tokens once, so encoding needs no formatting. The names use two
    // upper-case digits, as in "<0x0A>" for byte 10; -1 marks a byte without a token.
    for (int b = 0; b < 256; ++b) {
      auto id = t_.find(fmt::format("<0x{:02X}>", b));
      byte_ids_[static_cast<std::size_t>(b)] = id ? static_cast<std::int64_t>(*id) : -1;
    }
    if (o_.unk) {
      auto id = t_.find(*o_.unk);
      // A configured unknown token that is missing from the vocabulary is kept as -1 and becomes
      // an error only when a character needs it.
      unk_id_ = id ? static_cast<std::int64_t>(*id) : -1;
    }
  }

  Status tokenize(std::string_view word, std::vector<ModelToken>& out) const override {
    if (word.empty()) return ok();
    // The option only adds a try at the whole word; when the word is not in the vocabulary, the
    // merges still run.
    if (o_.ignore_merges) {
      if (auto id = t_.find(word)) {
        out.push_back({*id, 0, static_cast<std::uint32_t>(word.size())});
        return ok();
      }
    }
    std::vector<Symbol> symbols;
    ZARVO_TRY(initial_symbols(word, symbols));
    apply_merges(symbols);
    for (const auto& s : symbols) {
      // Length 0 marks a symbol that was absorbed by its left neighbour.
      if (s.len == 0) continue;
      out.push_back({s.id, s.start, s.start + s.len});
    }
    return ok();
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return t_.find(token); }
  const std::string* id_to_token(std::uint32_t id) const override { return t_.lookup(id); }
  const TokenMap& vocab() const override { return t_.vocab; }
  std::size_t size() const override { return t_.reverse.size(); }

 private:
  // A node of a doubly linked list kept in a vector. Links are indexes, with -1 at the ends, so a
  // merge only relinks and never moves the other symbols.
  struct Symbol {
    std::uint32_t id;
    std::uint32_t start;
    std::uint32_t len;
    std::int32_t prev;
    std::int32_t next;
  };

  const Merge* find_merge(std::uint32_t a, std::uint32_t b) const { return merges_.find(a, b); }

  Status initial_symbols(std::string_view word, std::vector<Symbol>& symbols) const {
    symbols.reserve(word.size());
    // An unknown symbol is held back so that the next unknown character can extend it. It must be
    // pushed before any other symbol, or the symbols would leave text order.
    std::optional<Symbol> pending_unk;
    auto push = [&](std::uint32_t id, std::size_t start, std::size_t len) {
      symbols.push_back({id, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(len), 0, 0});
    };
    bool plain = o_.prefix.empty() && o_.suffix.empty();
    std::string scratch;
    std::size_t pos = 0;
    while (pos < word.size()) {
      // A cut-off or ill-formed character at the end claims only the bytes that are there.
      std::size_t len = std::min(utf8_len(static_cast<unsigned char>(word[pos])), word.size() - pos);
      std::string_view ch = word.substr(pos, len);
      bool first = pos == 0;
      bool last = pos + len == word.size();
      std::optional<std::uint32_t> id;
      if (plain) {
        id = t_.find(ch);
      } else {
        scratch.clear();
        // The first character gets no prefix and the last one gets the suffix; a word of one
        // character gets the suffix alone. With the suffix "</w>" and no prefix, "low" looks up
        // "l", "o" and "w</w>".
        if (!first) scratch.append(o_.prefix);
        scratch.append(ch);
        if (last) scratch.append(o_.suffix);
        id = t_.find(scratch);
      }
      if (id) {
        if (pending_unk) {
          symbols.push_back(*pending_unk);
          pending_unk.reset();
        }
        push(*id, pos, len);
      } else {
        bool handled = false;
        if (o_.byte_fallback) {
          bool all = true;
          // The fallback needs a token for every byte of the character; with one missing, the
          // character goes to the unknown token instead. "é" becomes "<0xC3>" and "<0xA9>", each
          // covering one byte.
          for (char b : ch) all = all && byte_ids_[static_cast<unsigned char>(b)] >= 0;
          if (all) {
            if (pending_unk) {
              symbols.push_back(*pending_unk);
              pending_unk.reset();
            }
            for (std::size_t i = 0; i < len; ++i)
              push(static_cast<std::uint32_t>(byte_ids_[static_cast<unsigned char>(ch[i])]), pos + i, 1);
            handled = true;
          }
        }
        // With no byte fallback and no unknown token set, the character yields no symbol and its
        // bytes are in no token's range.
        if (!handled && o_.unk) {
          if (unk_id_ < 0) {
            return make_errorf(ErrorKind::kInvalidInput, "unknown token `{}` is not in the vocabulary",
                               *o_.unk);
          }
          // Three unknown one-byte characters from offset 4 give one symbol of start 4 and length
          // 3 when fused, and three symbols otherwise.
          if (pending_unk && o_.fuse_unk) {
            pending_unk->len += static_cast<std::uint32_t>(len);
          } else {
            if (pending_unk) symbols.push_back(*pending_unk);
            pending_unk = Symbol{static_cast<std::uint32_t>(unk_id_), static_cast<std::uint32_t>(pos),
                                 static_cast<std::uint32_t>(len), 0, 0};
          }
        }
      }
      pos += len;
    }
    if (pending_unk) symbols.push_back(*pending_unk);
    // Links are set only now, since pushes above can add several symbols or none for one
    // character.
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      symbols[i].prev = static_cast<std::int32_t>(i) - 1;
      symbols[i].next = i + 1 < symbols.size() ? static_cast<std::int32_t>(i + 1) : -1;
    }
    return ok();
  }

  // Takes merges from a queue, lowest rank first. For "abc" with merges "a b", "ab c" and "b c" in
  // that order, "ab" forms first and the pair "ab", "c" is queued with rank 1, giving "abc"; the
  // old entry for "b c" then finds "b" absorbed and is skipped.
  void apply_merges(std::vector<Symbol>& symbols) const {
    if (symbols.size() < 2) return;
    struct Candidate {
      std::uint32_t rank;
      std::int32_t pos;
      std::uint32_t new_id;
      bool operator>(const Candidate& o) const {
        // Used with std::greater, this puts the lowest rank on top and, for equal ranks, the
        // leftmost position.
        return rank != o.rank ? rank > o.rank : pos > o.pos;
      }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      if (const Merge* m = find_merge(symbols[i].id, symbols[i + 1].id))
        queue.push({m->rank, static_cast<std::int32_t>(i), m->new_id});
    }
    while (!queue.empty()) {
      Candidate top = queue.top();
      queue.pop();
      Symbol& cur = symbols[static_cast<std::size_t>(top.pos)];
      // Entries are not removed from the queue when their symbols change, so each is checked when
      // it comes up: here for an absorbed symbol or one with no right neighbour.
      if (cur.len == 0 || cur.next < 0) continue;
      Symbol& right = symbols[static_cast<std::size_t>(cur.next)];
      const Merge* m = find_merge(cur.id, right.id);
      // Either symbol may have grown since the entry was queued; it counts only if the present
      // pair still merges into the same id.
      if (m == nullptr || m->new_id != top.new_id) continue;
      cur.id = top.new_id;
      cur.len += right.len;
      // Zeroing the length keeps the absorbed symbol out of the output and voids queue entries
      // that start at it.
      right.len = 0;
      cur.next = right.next;
      if (cur.next >= 0) symbols[static_cast<std::size_t>(cur.next)].prev = top.pos;
      if (cur.prev >= 0) {
        const Symbol& left = symbols[static_cast<std::size_t>(cur.prev)];
        // The merged symbol forms new pairs on both sides; they were not in the queue, so they are
        // added here and just below.
        if (const Merge* lm = find_merge(left.id, cur.id)) queue.push({lm->rank, cur.prev, lm->new_id});
      }
      if (cur.next >= 0) {
        const Symbol& next = symbols[static_cast<std::size_t>(cur.next)];
        if (const Merge* rm = find_merge(cur.id, next.id)) queue.push({rm->rank, top.pos, rm->new_id});
      }
    }
  }

  VocabTables t_;
  MergeTable merges_;
  BpeOptions o_;
  std::array<std::int64_t, 256> byte_ids_{};
  std::int64_t unk_id_ = -1;
};

// Keeps a missing or null member apart from an empty string, which string_or() could not do; for
// the unknown token, missing means that there is none.
Result<std::optional<std::string>> optional_string(const Node& node, std::string_view key) {
  auto n = node.get(key);
  if (!n) return std::optional<std::string>();
  ZARVO_ASSIGN_OR_RETURN(std::string s, n->as_string());
  return std::optional<std::string>(std::move(s));
}

Result<std::unique_ptr<Model>> make_wordpiece(const Node& node) {
  ZARVO_ASSIGN_OR_RETURN(Node vocab_node, node.require("vocab"));
  ZARVO_ASSIGN_OR_RETURN(VocabTables tables, read_vocab(vocab_node));
  ZARVO_ASSIGN_OR_RETURN(std::string unk, node.string_or("unk_token", "[UNK]"));
  ZARVO_ASSIGN_OR_RETURN(std::string prefix, node.string_or("continuing_subword_prefix", "##"));
  // Raises the usual 32-bit limit of uint_or(), so a file may give a huge value to switch the
  // length check off in effect.
  ZARVO_ASSIGN_OR_RETURN(std::uint64_t max_chars, node.uint_or("max_input_chars_per_word", 100, UINT64_MAX));
  return std::make_unique<WordPiece>(std::move(tables), std::move(unk), std::move(prefix),
                                     static_cast<std::size_t>(max_chars));
}

Result<std::unique_ptr<Model>> make_bpe(const Node& node) {
  ZARVO_ASSIGN_OR_RETURN(Node vocab_node, node.require("vocab"));
  ZARVO_ASSIGN_OR_RETURN(VocabTables tables, read_vocab(vocab_node));
  BpeOptions o;
  ZARVO_ASSIGN_OR_RETURN(o.unk, optional_string(node, "unk_token"));
  ZARVO_ASSIGN_OR_RETURN(auto prefix, optional_string(node, "continuing_subword_prefix"));
  ZARVO_ASSIGN_OR_RETURN(auto suffix, optional_string(node, "end_of_word_suffix"));
  o.prefix = prefix.value_or("");
  o.suffix = suffix.value_or("");
  ZARVO_ASSIGN_OR_RETURN(o.fuse_unk, node.bool_or("fuse_unk", false));
  ZARVO_ASSIGN_OR_RETURN(o.byte_fallback, node.bool_or("byte_fallback", false));
  ZARVO_ASSIGN_OR_RETURN(o.ignore_merges, node.bool_or("ignore_merges", false));
  // dropout only matters for training; encoding here is deterministic.

  MergeTable merges;
  if (auto merges_node = node.get("merges")) {
    if (!merges_node->is_array()) return merges_node->error("expected an array");
    // Sizes the table for the whole list at once, so the inserts below never have to grow it.
    merges.reserve(merges_node->size());
    std::string merged;
    for (std::size_t i = 0; i < merges_node->size(); ++i) {
      Node m = merges_node->at(i);
      std::string_view a, b;
      if (m.is_string()) {
        std::string_view line = m.value().get_ref<const std::string&>();
        auto space = line.find(' ');
        // The text form needs exactly one space, as a second would leave the split unclear. Tokens
        // that hold spaces need the array form.
        if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos)
          return m.error("expected two tokens separated by one space");
        a = line.substr(0, space);
        b = line.substr(space + 1);
      } else if (m.is_array() && m.size() == 2 && m.value()[0].is_string() && m.value()[1].is_string()) {
        a = m.value()[0].get_ref<const std::string&>();
        b = m.value()[1].get_ref<const std::string&>();
      } else {
        return m.error("expected a merge (\"a b\" or [\"a\", \"b\"])");
      }
      auto a_id = tables.find(a);
      if (!a_id) return m.error(fmt::format("unknown token `{}`", a));
      auto b_id = tables.find(b);
      if (!b_id) return m.error(fmt::format("unknown token `{}`", b));
      // A continuing prefix of the right part is not repeated inside the merged text.
      merged.assign(a);
      std::string_view rest = b;
      // With the prefix "##", the merge of "un" and "##able" is looked up as "unable", not
      // "un##able". The left part keeps its prefix, since the merged token continues the word in
      // the same way.
      if (!o.prefix.empty() && rest.starts_with(o.prefix)) rest.remove_prefix(o.prefix.size());
      merged.append(rest);
      auto new_id = tables.find(merged);
      if (!new_id) return m.error(fmt::format("unknown token `{}`", merged));
      // The position in the list is the rank, so earlier merges are applied first.
      merges.insert_or_assign(*a_id, *b_id, Bpe::Merge{static_cast<std::uint32_t>(i), *new_id});
    }
  }
  return std::make_unique<Bpe>(std::move(tables), std::move(merges), std::move(o));
}

}  // namespace

Result<std::unique_ptr<Model>> make_model(const Node& node) {
  std::string type;
  // A null `type` counts as missing, while one of another kind than string is refused by
  // type_tag().
  if (node.get("type")) {
    ZARVO_ASSIGN_OR_RETURN(type, node.type_tag());
  } else if (node.get("merges")) {
    // Older files leave the type out of BPE models.
    type = "BPE";
  } else {
    return node.error("missing field `type`");
  }
  if (type == "WordPiece") return make_wordpiece(node);
  if (type == "BPE") return make_bpe(node);
  return node.error(fmt::format("unsupported model `{}`", type));
}

}  // namespace zarvo::ai::tokenizer
