// Typed reading of JSON values: each read_* takes one value of the target
// type or fails with the system's fixed message ("invalid type: string \"x\",
// expected u32") and the position where reading stopped.
#pragma once

#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/function_ref.h"
#include "base/json/read_error.h"
#include "base/json/scanner.h"

namespace zarvo::json {

class ObjectReader;

// One accepted text of an enumeration and the value it stands for.
template <typename E>
struct Variant {
  std::string_view name;
  E value;
};

struct RecordOptions {
  // Unknown keys fail with "unknown field `x`, expected ..." instead of being
  // skipped with their values.
  bool deny_unknown_fields = false;
  // Accept the record as an array of its field values in declaration order.
  bool allow_array_form = true;
};

// The name of an integer type in "expected u32" texts.
template <std::integral Int>
constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<Int>) {
    if constexpr (sizeof(Int) == 1) return "i8";
    else if constexpr (sizeof(Int) == 2) return "i16";
    else if constexpr (sizeof(Int) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(Int) == 1) return "u8";
    else if constexpr (sizeof(Int) == 2) return "u16";
    else if constexpr (sizeof(Int) == 4) return "u32";
    else return "u64";
  }
}

// Reads one JSON value at a time from text. Mode kText reads a document and
// reports positions; kValue reads the text of a value tree (no positions,
// tree wording); kContent re-reads a buffered object (tagged enum content).
class ValueReader {
 public:
  enum class Mode { kText, kValue, kContent };

  ValueReader(std::string_view text, Mode mode) : scanner_(text), mode_(mode) {}
  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;

  ReadStatus read_bool(bool& out);
  ReadStatus read_string(std::string& out);
  ReadStatus read_f64(double& out);
  ReadStatus read_f32(float& out);
  ReadStatus read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  ReadStatus read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                         std::string_view expected);
  template <std::integral Int>
  ReadStatus read_int(Int& out, std::string_view expected = int_name<Int>());
  // Any JSON value; repeated keys keep the last value.
  ReadStatus read_any(nlohmann::json& out);
  ReadStatus read_any(nlohmann::ordered_json& out);
  // Skips one well-formed value; of any depth unless limit_skipped_depth().
  ReadStatus skip();
  // Makes skipped values (unknown keys, ignored elements) count toward the
  // nesting limit like read ones, for formats whose readers refuse deep
  // nesting anywhere in the document.
  void limit_skipped_depth() { limit_skipped_depth_ = true; }
  // JSON null as a unit value ("expected unit").
  ReadStatus read_unit();

  // The default reading of T: bool, integers, float, double, std::string,
  // std::optional, std::vector, std::map<std::string, V>, nlohmann values,
  // and any type with an ADL `ReadStatus read_json(ValueReader&, T&)`.
  template <typename T>
  ReadStatus read(T& out);

  // null calls `none`; anything else is read by `some`.
  ReadStatus read_option(FunctionRef<void()> none, FunctionRef<ReadStatus()> some);
  // An array; `element` reads each element from this reader.
  ReadStatus read_seq(std::string_view expected, FunctionRef<ReadStatus(ValueReader&)> element);
  // An object with string keys; `entry` reads each value from this reader.
  ReadStatus read_map(std::string_view expected,
                      FunctionRef<ReadStatus(std::string&&, ValueReader&)> entry);

  // A record named `name` ("struct Name" in errors): `fields(ObjectReader&, T&)`
  // declares its fields in declaration order; see ObjectReader.
  template <typename T, typename Fields>
  ReadStatus read_record(std::string_view name, T& out, Fields&& fields,
                         const RecordOptions& options = {});
  ReadStatus read_record_fields(std::string_view name, const RecordOptions& options,
                                FunctionRef<void(ObjectReader&)> describe);

  // A unit-only enumeration: one of the texts, or {"text": null}.
  template <typename E>
  ReadStatus read_variant(E& out, std::span<const Variant<E>> variants);
  template <typename E>
  ReadStatus read_variant(E& out, std::initializer_list<Variant<E>> variants) {
    return read_variant(out, std::span<const Variant<E>>(variants.begin(), variants.size()));
  }
  ReadStatus read_variant_index(std::size_t count,
                                FunctionRef<std::string_view(std::size_t)> name_at,
                                std::size_t& index);

  // An enumeration tagged inside its object ({"type": "kind", ...fields}): the
  // tag may stand anywhere; `content(index, reader)` then reads the variant's
  // fields from `reader` (read_record, or nothing for a variant without fields).
  // Errors of the content carry no position of their own; the enclosing record
  // gives them its position when it ends.
  ReadStatus read_tagged(std::string_view tag_key, std::string_view enum_name,
                         std::span<const std::string_view> tags,
                         FunctionRef<ReadStatus(std::size_t, ValueReader&)> content);

  // After the top-level value: only white space may follow.
  ReadStatus end();

  // An error of a custom check, placed where reading stands (text only), for
  // codecs that refuse a well-formed value with their own message.
  ReadError custom_error(std::string message) const { return fix(plain(std::move(message))); }

 private:
  friend class ObjectReader;
  struct SeqState {
    bool first = true;
    std::size_t count = 0;
  };
  struct MapState {
    bool first = true;
  };

  bool text_mode() const { return mode_ == Mode::kText; }
  ReadError fix(ReadError e) const;
  static ReadError plain(std::string message) { return ReadError{std::move(message)}; }
  ReadError peek_invalid_type(std::string_view expected);
  ScanResult<Number> read_number(std::string_view expected);
  bool enter();
  void leave() { ++remaining_depth_; }
  // Levels a skipped value may still open.
  std::size_t skip_budget() const {
    if (!limit_skipped_depth_) return static_cast<std::size_t>(-1);
    return remaining_depth_ > 1 ? static_cast<std::size_t>(remaining_depth_ - 1) : 0;
  }

  ScanResult<bool> seq_next(SeqState& state);
  ReadStatus end_seq(SeqState& state);
  ScanResult<bool> map_next_key(MapState& state, std::string& key);
  ReadStatus end_map();

  ReadStatus record_from_map(const RecordOptions& options,
                             FunctionRef<void(ObjectReader&)> describe);
  ReadStatus record_from_seq(std::string_view name, FunctionRef<void(ObjectReader&)> describe,
                             SeqState& state);
  ReadStatus variant_name(std::size_t count, FunctionRef<std::string_view(std::size_t)> name_at,
                          std::size_t& index);
  ScanResult<std::size_t> count_entries();
  template <typename Json>
  ReadStatus any(Json* out);

  Scanner scanner_;
  Mode mode_;
  int remaining_depth_ = 128;
  bool limit_skipped_depth_ = false;
  // Content readers leave out the tag key of their top-level object.
  std::string_view skip_key_;
  int skip_depth_ = -1;
  std::string scratch_;
};

// Declares the fields of one record, in declaration order. The reader calls
// the declaring function several times (once per key met, once at the end,
// once for the array form), so it must only declare fields, always the same.
class ObjectReader {
 public:
  enum class Presence {
    kRequired,   // missing: "missing field `x`"; array form: element required
    kOptional,   // missing: absent; array form: element required (null = absent)
    kDefaulted,  // missing: the fallback, also at the end of the array form
  };

  template <typename T>
  void field(std::string_view key, T& out) {
    visit(key, Presence::kRequired, [&out](ValueReader& v) { return v.read(out); }, [] {});
  }
  // `codec(ValueReader&, T&) -> ReadStatus` reads the value.
  template <typename T, typename Codec>
  void field(std::string_view key, T& out, Codec&& codec) {
    visit(key, Presence::kRequired, [&](ValueReader& v) -> ReadStatus { return codec(v, out); },
          [] {});
  }
  template <typename T>
  void optional(std::string_view key, std::optional<T>& out) {
    visit(key, Presence::kOptional, [&out](ValueReader& v) { return v.read(out); },
          [&out] { out.reset(); });
  }
  template <typename T, typename Codec>
  void optional(std::string_view key, std::optional<T>& out, Codec&& codec) {
    visit(
        key, Presence::kOptional,
        [&](ValueReader& v) {
          return v.read_option([&] { out.reset(); },
                               [&]() -> ReadStatus { return codec(v, out.emplace()); });
        },
        [&out] { out.reset(); });
  }
  template <typename T, typename U>
  void field_or(std::string_view key, T& out, U&& fallback) {
    visit(key, Presence::kDefaulted, [&out](ValueReader& v) { return v.read(out); },
          [&] { out = std::forward<U>(fallback); });
  }
  template <typename T, typename U, typename Codec>
  void field_or(std::string_view key, T& out, U&& fallback, Codec&& codec) {
    visit(key, Presence::kDefaulted, [&](ValueReader& v) -> ReadStatus { return codec(v, out); },
          [&] { out = std::forward<U>(fallback); });
  }
  // An optional value whose key writers leave out when it is absent: missing
  // or null reads as absent (defaulted in the array form).
  template <typename T>
  void omittable(std::string_view key, std::optional<T>& out) {
    field_or(key, out, std::nullopt);
  }
  template <typename E>
  void variant(std::string_view key, E& out, std::initializer_list<Variant<E>> variants) {
    field(key, out, [variants](ValueReader& v, E& e) { return v.read_variant(e, variants); });
  }
  template <typename E>
  void variant(std::string_view key, E& out, std::span<const Variant<E>> variants) {
    field(key, out, [variants](ValueReader& v, E& e) { return v.read_variant(e, variants); });
  }
  template <typename E>
  void optional_variant(std::string_view key, std::optional<E>& out,
                        std::initializer_list<Variant<E>> variants) {
    optional(key, out, [variants](ValueReader& v, E& e) { return v.read_variant(e, variants); });
  }
  template <typename E>
  void variant_or(std::string_view key, E& out, E fallback,
                  std::initializer_list<Variant<E>> variants) {
    field_or(key, out, fallback,
             [variants](ValueReader& v, E& e) { return v.read_variant(e, variants); });
  }

  // The primitive behind the helpers above: `read` reads a present value,
  // `fill_absent` sets the value of a missing optional or defaulted field.
  void visit(std::string_view key, Presence presence, FunctionRef<ReadStatus(ValueReader&)> read,
             FunctionRef<void()> fill_absent);

 private:
  friend class ValueReader;
  static constexpr std::size_t kMaxFields = 128;
  enum class Pass { kMatch, kFinish, kSeq, kNames };

  explicit ObjectReader(ValueReader& reader) : reader_(reader) {}
  void start(Pass pass, std::string_view key = {});

  ValueReader& reader_;
  Pass pass_ = Pass::kMatch;
  std::string_view key_;
  bool matched_ = false;
  std::size_t next_index_ = 0;
  std::bitset<kMaxFields> seen_;
  std::optional<ReadError> error_;
  ValueReader::SeqState* seq_ = nullptr;
  std::optional<std::size_t> short_at_;  // the array form ended before this field
  std::vector<std::string_view> names_;
};

namespace internal {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
}  // namespace internal

template <std::integral Int>
ReadStatus ValueReader::read_int(Int& out, std::string_view expected) {
  if constexpr (std::is_signed_v<Int>) {
    std::int64_t value = 0;
    auto s = read_signed(value, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(),
                         expected);
    if (s) out = static_cast<Int>(value);
    return s;
  } else {
    std::uint64_t value = 0;
    auto s = read_unsigned(value, std::numeric_limits<Int>::max(), expected);
    if (s) out = static_cast<Int>(value);
    return s;
  }
}

template <typename T>
ReadStatus ValueReader::read(T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(out);
  } else if constexpr (std::is_integral_v<T>) {
    return read_int(out);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(out);
  } else if constexpr (std::is_same_v<T, float>) {
    return read_f32(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(out);
  } else if constexpr (std::is_same_v<T, nlohmann::json> ||
                       std::is_same_v<T, nlohmann::ordered_json>) {
    return read_any(out);
  } else if constexpr (internal::IsOptional<T>::value) {
    return read_option([&out] { out.reset(); },
                       [&]() -> ReadStatus { return read(out.emplace()); });
  } else if constexpr (internal::IsVector<T>::value) {
    out.clear();
    return read_seq("a sequence", [&out](ValueReader& v) -> ReadStatus {
      return v.read(out.emplace_back());
    });
  } else if constexpr (internal::IsStringMap<T>::value) {
    out.clear();
    return read_map("a map", [&out](std::string&& key, ValueReader& v) -> ReadStatus {
      typename T::mapped_type value{};
      auto s = v.read(value);
      if (s) out.insert_or_assign(std::move(key), std::move(value));
      return s;
    });
  } else {
    return read_json(*this, out);  // found by argument-dependent lookup
  }
}

template <typename T, typename Fields>
ReadStatus ValueReader::read_record(std::string_view name, T& out, Fields&& fields,
                                    const RecordOptions& options) {
  return read_record_fields(name, options, [&](ObjectReader& r) { fields(r, out); });
}

template <typename E>
ReadStatus ValueReader::read_variant(E& out, std::span<const Variant<E>> variants) {
  std::size_t index = 0;
  auto s = read_variant_index(
      variants.size(), [&](std::size_t i) { return variants[i].name; }, index);
  if (s) out = variants[index].value;
  return s;
}

// A codec for vectors whose elements need their own codec.
template <typename Codec>
auto seq_of(Codec codec) {
  return [codec](ValueReader& v, auto& out) -> ReadStatus {
    out.clear();
    return v.read_seq("a sequence", [&](ValueReader& ev) -> ReadStatus {
      return codec(ev, out.emplace_back());
    });
  };
}

// Codecs for the pointer-sized integers, whose names differ from
// the 64-bit ones ("expected usize").
inline constexpr auto usize = [](ValueReader& v, std::uint64_t& out) {
  return v.read_int(out, "usize");
};
inline constexpr auto isize = [](ValueReader& v, std::int64_t& out) {
  return v.read_int(out, "isize");
};

}  // namespace zarvo::json
