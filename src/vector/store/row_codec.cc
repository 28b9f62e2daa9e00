/*
 * Turns batch cells into SQLite parameters and stored rows back into batches. The two directions
 * are not mirror images for vectors: binding writes just an empty marker for a present vector,
 * while the builder wants the full blob in the row it is given, since an empty one fails
 * decode_vector for any positive list size. The builder grows one column per schema field and
 * leaves the final check to RecordBatch::make.
 */
#include "vector/store/row_codec.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace zarvo::vector::store {

static_assert(std::endian::native == std::endian::little,
              "vector blobs are stored little-endian and copied as they are");

db::sqlite::Blob encode_vector(std::span<const float> values) {
  db::sqlite::Blob blob(values.size() * sizeof(float));
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(blob.data(), values.data(), blob.size());
  return blob;
}

Result<std::vector<float>> decode_vector(const db::sqlite::Blob& blob, std::int32_t size) {
  // The sign is tested before the cast, which would turn a negative size into a huge one. A size
  // of 4 needs exactly 16 bytes.
  if (size < 0 || blob.size() != static_cast<std::size_t>(size) * sizeof(float)) {
    return make_errorf(ErrorKind::kDatabase, "stored vector has {} bytes, expected {} floats",
                       blob.size(), size);
  }
  std::vector<float> out(static_cast<std::size_t>(size));
  if (!out.empty()) std::memcpy(out.data(), blob.data(), blob.size());
  return out;
}

// The row number is not checked here and must be below batch.num_rows(). With first_param 1, three
// columns fill parameters 1 to 3; the first bind that fails ends the loop.
Status bind_batch_row(db::sqlite::Statement& stmt, const RecordBatch& batch, std::size_t row,
                      int first_param) {
  for (std::size_t i = 0; i < batch.num_columns(); ++i) {
    const int param = first_param + static_cast<int>(i);
    const Column& column = batch.column(i);
    Status status = std::visit(
        [&](const auto& c) -> Status {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, Float32ListColumn>) {
            if (c.is_null(row)) return stmt.bind(param, std::nullopt);
            // The vector itself goes to the column's vector file; the cell
            // only says it is there.
            return stmt.bind(param, std::span<const std::uint8_t>());
          } else if constexpr (std::is_same_v<C, Float32Column>) {
            if (!c[row]) return stmt.bind(param, std::nullopt);
            // Widening a float to double is exact, so the narrowing in append() restores the same
            // value.
            return stmt.bind(param, static_cast<double>(*c[row]));
          } else {
            return stmt.bind(param, c[row]);
          }
        },
        column);
    ZARVO_TRY(status);
  }
  return ok();
}

BatchBuilder::BatchBuilder(SchemaRef schema) : schema_(std::move(schema)) { reset(); }

// Needs schema_ to be set. The clear() also brings columns_ back to a known state after finish()
// has moved from it.
void BatchBuilder::reset() {
  columns_.clear();
  rows_ = 0;
  for (const Field& f : schema_->fields()) {
    switch (f.type) {
      case DataType::kUtf8: columns_.emplace_back(Utf8Column{}); break;
      case DataType::kFloat64: columns_.emplace_back(Float64Column{}); break;
      case DataType::kFloat32: columns_.emplace_back(Float32Column{}); break;
      case DataType::kFloat32List:
        // The list size is set up front, so even a batch with no rows passes the size check in
        // RecordBatch::make.
        columns_.emplace_back(Float32ListColumn{.list_size = f.list_size, .values = {}, .validity = {}});
        break;
    }
  }
}

namespace {

bool is_null(const db::sqlite::Value& v) { return std::holds_alternative<std::monostate>(v); }

}  // namespace

Status BatchBuilder::append(std::span<const db::sqlite::Value> values) {
  if (values.size() != columns_.size()) {
    return make_error("stored row does not match the table schema", ErrorKind::kDatabase);
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Field& field = schema_->field(i);
    const db::sqlite::Value& v = values[i];
    Column& column = columns_[i];
    if (auto* text = std::get_if<Utf8Column>(&column)) {
      ZARVO_ASSIGN_OR_RETURN(auto s,
                             db::sqlite::decode_value<std::optional<std::string>>(v, field.name));
      text->push_back(std::move(s));
    } else if (auto* f64 = std::get_if<Float64Column>(&column)) {
      ZARVO_ASSIGN_OR_RETURN(auto d, db::sqlite::decode_value<std::optional<double>>(v, field.name));
      f64->push_back(d);
    } else if (auto* f32 = std::get_if<Float32Column>(&column)) {
      ZARVO_ASSIGN_OR_RETURN(auto d, db::sqlite::decode_value<std::optional<double>>(v, field.name));
      f32->push_back(d ? std::optional<float>(static_cast<float>(*d)) : std::nullopt);
    } else {
      auto& list = std::get<Float32ListColumn>(column);
      if (is_null(v)) {
        // Flags are kept only from the first null on, so the earlier rows are filled in here:
        // after three present vectors, a null gives true, true, true, false. This relies on rows_
        // not yet counting the current row.
        if (list.validity.empty()) list.validity.assign(rows_, true);
        list.validity.push_back(false);
        // A null still takes up list_size zeros, because row i is found at i * list_size.
        list.values.insert(list.values.end(), static_cast<std::size_t>(field.list_size), 0.0f);
      } else {
        ZARVO_ASSIGN_OR_RETURN(auto blob, db::sqlite::decode_value<db::sqlite::Blob>(v, field.name));
        ZARVO_ASSIGN_OR_RETURN(auto floats, decode_vector(blob, field.list_size));
        // Once flags exist, each later row must add one, or validity would fall out of step with
        // the rows.
        if (!list.validity.empty()) list.validity.push_back(true);
        list.values.insert(list.values.end(), floats.begin(), floats.end());
      }
    }
  }
  // Counted last, when each column has taken its value.
  ++rows_;
  return ok();
}

Result<RecordBatch> BatchBuilder::finish() {
  std::vector<Column> columns = std::move(columns_);
  // Resets before the check, so the builder is empty and usable whether or not make() succeeds.
  reset();
  return RecordBatch::make(schema_, std::move(columns));
}

}  // namespace zarvo::vector::store
