// Writes a record through the same field declarations its reader uses, so a
// record that is both read and written spells each key once. The record
// declares its fields in one function template,
//
//   template <typename Fields, typename Record>  // Record: T or const T
//   void declare_fields(Fields& f, Record& r) {
//     f.field("id", r.id);
//     f.optional("color", r.color);
//   }
//
// which runs with an ObjectReader inside ValueReader::read_record to read, and
// with an ObjectWriter (write_record) to build the value tree in key order.
// The writer mirrors ObjectReader's declarations: an absent optional is
// written as null (an absent omittable one not at all), a defaulted field as
// its value, an enumeration as the text
// of its Variant. A codec writes its own form when it has a
// `write(const T&) -> nlohmann::ordered_json`; otherwise the value is written
// the default way.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/float_format.h"
#include "base/json/value_reader.h"

namespace zarvo::json {

// The default tree of a value: a type with an ADL
// `to_json_value(const T&) -> nlohmann::ordered_json` writes itself, an
// enumeration with an ADL `json_text(E) -> std::string_view` as that text;
// a float in the shortest form that reads back to the same f32; optional
// values are null when absent; vectors are arrays; anything else goes through
// nlohmann's own conversion (strings, numbers, bools, value trees).
template <typename T>
nlohmann::ordered_json to_value(const T& value) {
  if constexpr (requires { to_json_value(value); }) {
    return to_json_value(value);
  } else if constexpr (requires { json_text(value); }) {
    return std::string(json_text(value));
  } else if constexpr (std::is_same_v<T, float>) {
    return f32_to_json_double(value);
  } else if constexpr (internal::IsOptional<T>::value) {
    return value ? to_value(*value) : nlohmann::ordered_json(nullptr);
  } else if constexpr (internal::IsVector<T>::value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& element : value) out.push_back(to_value(element));
    return out;
  } else {
    return nlohmann::ordered_json(value);
  }
}

class ObjectWriter {
 public:
  ObjectWriter() = default;

  template <typename T>
  void field(std::string_view key, const T& value) {
    put(key, to_value(value));
  }
  template <typename T, typename Codec>
  void field(std::string_view key, const T& value, const Codec& codec) {
    put(key, with_codec(codec, value));
  }
  template <typename T>
  void optional(std::string_view key, const std::optional<T>& value) {
    put(key, to_value(value));
  }
  template <typename T, typename Codec>
  void optional(std::string_view key, const std::optional<T>& value, const Codec& codec) {
    put(key, value ? with_codec(codec, *value) : nlohmann::ordered_json(nullptr));
  }
  // Left out when absent.
  template <typename T>
  void omittable(std::string_view key, const std::optional<T>& value) {
    if (value) put(key, to_value(*value));
  }
  template <typename T, typename U>
  void field_or(std::string_view key, const T& value, const U& /*fallback*/) {
    field(key, value);
  }
  template <typename T, typename U, typename Codec>
  void field_or(std::string_view key, const T& value, const U& /*fallback*/, const Codec& codec) {
    field(key, value, codec);
  }
  template <typename E>
  void variant(std::string_view key, const E& value, std::initializer_list<Variant<E>> variants) {
    put(key, variant_text(value, std::span<const Variant<E>>(variants.begin(), variants.size())));
  }
  template <typename E>
  void variant(std::string_view key, const E& value, std::span<const Variant<E>> variants) {
    put(key, variant_text(value, variants));
  }
  template <typename E>
  void optional_variant(std::string_view key, const std::optional<E>& value,
                        std::initializer_list<Variant<E>> variants) {
    put(key, value ? variant_text(*value, std::span<const Variant<E>>(variants.begin(), variants.size()))
                   : nlohmann::ordered_json(nullptr));
  }
  template <typename E>
  void variant_or(std::string_view key, const E& value, E /*fallback*/,
                  std::initializer_list<Variant<E>> variants) {
    variant(key, value, variants);
  }

  nlohmann::ordered_json take() && { return std::move(out_); }

 private:
  void put(std::string_view key, nlohmann::ordered_json value) {
    out_[std::string(key)] = std::move(value);
  }
  template <typename Codec, typename T>
  static nlohmann::ordered_json with_codec(const Codec& codec, const T& value) {
    if constexpr (requires { codec.write(value); }) {
      return codec.write(value);
    } else {
      return to_value(value);
    }
  }
  // The first text declared for `value`; a value without one is a
  // programming error in the declarations and is written as null.
  template <typename E>
  static nlohmann::ordered_json variant_text(const E& value, std::span<const Variant<E>> variants) {
    for (const Variant<E>& v : variants) {
      if (v.value == value) return std::string(v.name);
    }
    return nullptr;
  }

  nlohmann::ordered_json out_ = nlohmann::ordered_json::object();
};

// The value tree of `record` as `declare(ObjectWriter&, const T&)` lays it out.
template <typename T, typename Declare>
nlohmann::ordered_json write_record(const T& record, Declare&& declare) {
  ObjectWriter writer;
  declare(writer, record);
  return std::move(writer).take();
}

}  // namespace zarvo::json
