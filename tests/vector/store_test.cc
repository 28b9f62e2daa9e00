/*
 * Checks the vector store through its public calls: schemas and batches, table names, filters,
 * deletes, transactions, parallel writers and opening by URI. Most filter tests share a fixture
 * with one table of 300 rows whose nulls follow fixed patterns, so the expected counts can be
 * worked out by arithmetic. Larger filters are generated as text, or as trees built in code, to
 * reach the limits on nesting and on the number of terms. Tests that delete or append change only
 * their own table, as the fixture is set up anew for each test.
 */
#include "vector/store/store.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "concurrency/thread.h"
#include "vector/store/filter.h"
#include "vector_test_support.h"

namespace zarvo::vector::store {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vector::testing::collect;
using vector::testing::expect_ok;
using vector::testing::id_vector_batch;
using vector::testing::id_vector_schema;
using vector::testing::random_vectors;
using vector::testing::ScratchDir;
using vector::testing::strings_of;
using vector::testing::vq;

// Has one field for each column type used in these tests, with a second text field so that text
// occurs both with and without nulls.
SchemaRef all_types_schema() {
  return std::make_shared<const Schema>(std::vector<Field>{
      Field::utf8("name", false), Field::utf8("note", true), Field::float64("f64", true),
      Field::float32("f32", true), Field::float32_list("vec", 3, true)});
}

// The values are chosen to show loss: 0.1 has no exact binary form, -1e300 does not fit in 32
// bits, and the texts include a quote, non-ASCII letters, and an empty string beside a null.
RecordBatch all_types_batch() {
  // A null list still takes up its three values, so row 2 starts at value 6. Leaving the zeros out
  // would shift the rows behind it.
  Float32ListColumn vec{.list_size = 3, .values = {1, 2, 3, 0, 0, 0, -1.5f, 0.25f, 1e-8f},
                        .validity = {true, false, true}};
  return expect_ok(RecordBatch::make(
      all_types_schema(),
      {Utf8Column{"a", "o'k", "ünï"}, Utf8Column{std::nullopt, "x", ""},
       Float64Column{0.1, std::nullopt, -1e300}, Float32Column{0.1f, 3.5f, std::nullopt}, vec}));
}

TEST(VectorStoreTest, EveryColumnTypeRoundTripsThroughAReopenedStore) {
  ScratchDir dir;
  {
    // Neither "nested" nor "store" exists yet, so opening has to create both levels. The block
    // ends before the second open, so the values below are read through a new store object.
    auto store = expect_ok(Store::open(dir / "nested/store"));
    auto table = expect_ok(store->create_table("t", *all_types_schema()));
    expect_ok(table.add(all_types_batch()));
  }
  auto store = expect_ok(Store::open(dir / "nested/store"));
  EXPECT_THAT(expect_ok(store->table_names()), ElementsAre("t"));
  auto table = expect_ok(store->open_table("t"));
  EXPECT_EQ(*table.schema(), *all_types_schema());
  auto batches = collect(table.query(std::nullopt));
  ASSERT_EQ(batches.size(), 1u);
  const RecordBatch& got = batches[0];
  const RecordBatch want = all_types_batch();
  EXPECT_EQ(*got.utf8("name"), *want.utf8("name"));
  EXPECT_EQ(*got.utf8("note"), *want.utf8("note"));
  EXPECT_EQ(*got.float64("f64"), *want.float64("f64"));
  EXPECT_EQ(*got.float32("f32"), *want.float32("f32"));
  const auto* vec = got.float32_list("vec");
  // For the null row only the null mark is compared, not the numbers stored in its place.
  EXPECT_FALSE(vec->is_null(0));
  EXPECT_TRUE(vec->is_null(1));
  EXPECT_THAT(std::vector<float>(vec->at(2).begin(), vec->at(2).end()), ElementsAre(-1.5f, 0.25f, 1e-8f));
}

TEST(VectorStoreTest, TablesAreCreatedListedAndDroppedByName) {
  ScratchDir dir;
  auto store = expect_ok(Store::open(dir.path()));
  EXPECT_TRUE(expect_ok(store->table_names()).empty());
  // The name holds a quote and a whole SQL statement. It has to come back as plain text from the
  // listing and leave the store working, which the calls after it depend on.
  expect_ok(store->create_table("b'; DROP TABLE vector_tables; --", *id_vector_schema(2)));
  expect_ok(store->create_table("a", *id_vector_schema(2)));
  // "a" was created second but is listed first, so the names come sorted and not in order of
  // creation.
  EXPECT_THAT(expect_ok(store->table_names()), ElementsAre("a", "b'; DROP TABLE vector_tables; --"));
  auto again = store->create_table("a", *id_vector_schema(2));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Table 'a' already exists");
  expect_ok(store->drop_table("a"));
  EXPECT_EQ(store->open_table("a").error().message(), "Table 'a' was not found");
  EXPECT_THAT(expect_ok(store->table_names()), ElementsAre("b'; DROP TABLE vector_tables; --"));
}

// Both schemas come from the same helper and differ in the length of the vectors, 4 against 2. The
// count afterwards shows that the refused batch left no row behind.
TEST(VectorStoreTest, AppendRefusesABatchOfAnotherSchema) {
  ScratchDir dir;
  auto store = expect_ok(Store::open(dir.path()));
  auto table = expect_ok(store->create_table("t", *id_vector_schema(4)));
  auto other = id_vector_schema(2);
  auto status = table.add(id_vector_batch(other, {"x"}, {1, 2}));
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), HasSubstr("does not match the schema of table 't'"));
  EXPECT_EQ(expect_ok(table.count_rows()), 0u);
}

TEST(VectorStoreTest, RecordBatchRefusesColumnsThatDoNotFitTheSchema) {
  auto schema = id_vector_schema(2);
  // Each case breaks one rule of the schema: the number of columns, the column type, the list
  // length, a null in a field that allows none, and columns of unequal length.
  struct Case {
    std::vector<Column> columns;
    std::string message;
  } cases[] = {
      {{Utf8Column{"a"}}, "number of columns (1) must match number of fields (2)"},
      {{Float64Column{1.0}, Float32ListColumn{.list_size = 2, .values = {1, 2}, .validity = {}}},
       "is of type float64"},
      {{Utf8Column{"a"}, Float32ListColumn{.list_size = 3, .values = {1, 2, 3}, .validity = {}}},
       "holds lists of 3 values, but the schema field has 2"},
      {{Utf8Column{std::nullopt}, Float32ListColumn{.list_size = 2, .values = {1, 2}, .validity = {}}},
       "holds a null"},
      {{Utf8Column{"a", "b"}, Float32ListColumn{.list_size = 2, .values = {1, 2}, .validity = {}}},
       "must have the same length"},
  };
  // Taken by non-const reference because the columns are moved out of the case.
  for (auto& c : cases) {
    auto batch = RecordBatch::make(schema, std::move(c.columns));
    ASSERT_FALSE(batch) << c.message;
    EXPECT_THAT(batch.error().message(), HasSubstr(c.message));
  }
}

// Rows ("k0".."kN") whose text column holds awkward values for filters.
class FilterTableTest : public ::testing::Test {
 protected:
  // Row i has id "k<i>" and vector {i, 0}. Expected numbers in the tests below depend on these
  // patterns, so a change here means working them out again.
  void SetUp() override {
    store_ = expect_ok(Store::open(dir_.path()));
    schema_ = std::make_shared<const Schema>(std::vector<Field>{
        Field::utf8("id", false), Field::utf8("tag", true), Field::float64("t", true),
        Field::float32_list("vector", 2, false)});
    table_.emplace(expect_ok(store_->create_table("t", *schema_)));
    Utf8Column ids, tags;
    Float64Column times;
    Float32ListColumn vectors{.list_size = 2, .values = {}, .validity = {}};
    for (int i = 0; i < 300; ++i) {
      ids.push_back("k" + std::to_string(i));
      // Gives one "it's" at row 0, a null for the other 99 multiples of 3, and "plain" for the
      // remaining 200 rows.
      tags.push_back(i == 0 ? std::optional<std::string>("it's") : i % 3 == 0 ? std::nullopt
                                                                              : std::optional<std::string>("plain"));
      // Multiples of 10 have no time, which makes 30 nulls. The others have half their index, so t
      // = 10.5 is row 21.
      times.push_back(i % 10 == 0 ? std::nullopt : std::optional<double>(i * 0.5));
      vectors.values.insert(vectors.values.end(), {static_cast<float>(i), 0});
    }
    expect_ok(table_->add(expect_ok(RecordBatch::make(schema_, {ids, tags, times, vectors}))));
  }

  std::uint64_t count(const std::string& filter) { return expect_ok(table_->count_rows(filter)); }

  ScratchDir dir_;
  std::unique_ptr<Store> store_;
  SchemaRef schema_;
  std::optional<Table> table_;
};

TEST_F(FilterTableTest, FiltersSelectTheRowsTheirGrammarSays) {
  // Lists the even ids k0 to k510. Only those up to k298 exist, so 256 values match 150 rows.
  std::string in_list = "id IN (";
  for (int i = 0; i < 256; ++i) in_list += (i ? ", '" : "'") + std::string("k") + std::to_string(i * 2) + "'";
  in_list += ")";
  // Comparisons with a null are neither true nor false, so NOT does not bring such rows in. For
  // "NOT (t < 10)", 270 rows have a time and 18 of them are below 10 (rows 1 to 19 without 10),
  // which leaves 252. In the second filter the doubled quotes keep everything in one literal that
  // matches no row.
  struct Case {
    std::string filter;
    std::uint64_t rows;
  } cases[] = {
      {"tag = 'it''s'", 1},
      {"tag = 'it''s' OR tag = 'x'' OR ''1''=''1'", 1},
      {"tag IS NULL", 99},
      {"tag IS NOT NULL AND NOT (tag = 'plain')", 1},
      {"t IS NULL", 30},
      {"t >= 10 AND t <= 20.5", 19},  // i in 20..41 minus 20, 30, 40
      {"t > -1 AND (id = 'k1' OR id = 'k2')", 2},
      {"`id` != 'k1'", 299},
      {in_list, 150},
      {"id NOT IN ('k1', 'k2')", 298},
      {"id in ('k1') and tag is null", 0},
      // NOTs over NULLs, and runs of equalities taken together.
      {"NOT (t < 10)", 252},
      {"NOT NOT NOT (t > 100)", 180},
      {"NOT (tag = 'plain' OR tag IS NULL)", 1},
      {"NOT (t IN (0.5, 1) OR t IS NULL)", 268},
      {"id = 'k1' OR id = 'k2' OR tag = 'it''s' OR id = 'k1'", 3},
      {"NOT (id != 'k1' AND id != 'k2')", 2},
      {"id != 'k1' AND id NOT IN ('k2', 'k3') AND tag IS NOT NULL", 199},
  };
  for (const auto& c : cases) EXPECT_EQ(count(c.filter), c.rows) << c.filter;
}

// Filters and filtered searches answer the same through a scalar index; the
// index goes with its table.
TEST_F(FilterTableTest, ScalarIndexesLeaveEveryAnswerAsItWas) {
  const std::vector<std::string> filters = {"tag = 'it''s'", "tag IS NULL", "t >= 10 AND t <= 20.5",
                                            "id IN ('k1', 'k7', 'k299')", "NOT (tag = 'plain')"};
  // Pairs the count of a filter with the ids of the five nearest rows under that filter, so both
  // counting and searching are compared before and after.
  auto answers = [&] {
    std::vector<std::pair<std::uint64_t, std::vector<std::string>>> out;
    for (const auto& f : filters) {
      out.emplace_back(count(f), strings_of(collect(table_->vector_search(
                                               vq({3.2f, 0.0f}, 5, std::nullopt, std::nullopt, f))),
                                           "id"));
    }
    return out;
  };
  // Has to be taken before the first index exists, or the comparison would set indexed answers
  // against each other.
  const auto before = answers();
  // "tag" appears twice on purpose: asking for an index that already exists must succeed.
  for (const char* column : {"tag", "t", "id", "tag"}) expect_ok(table_->create_scalar_index(column));
  EXPECT_EQ(answers(), before);
  // One column exists but holds vectors, the other does not exist. Both are refused with the same
  // message.
  for (const char* column : {"vector", "nope"}) {
    auto refused = table_->create_scalar_index(column);
    ASSERT_FALSE(refused) << column;
    EXPECT_THAT(refused.error().message(), HasSubstr("has no scalar column"));
  }
  expect_ok(store_->drop_table("t"));
  auto again = expect_ok(store_->create_table("t", *schema_));
  expect_ok(again.create_scalar_index("tag"));
}

// Each kind of mistake has its own message, and all of them carry "invalid filter". The unknown
// column in the second half of an OR is reported although the first half is fine, so a filter is
// checked as a whole.
TEST_F(FilterTableTest, FiltersRefuseUnknownColumnsAndBadSyntax) {
  struct Case {
    std::string filter;
    std::string message;
  } cases[] = {
      {"missing = 1", "unknown column 'missing'"},
      {"id = 'k1' OR secret IS NULL", "unknown column 'secret'"},
      {"vector = 1", "only IS [NOT] NULL"},
      {"id = 'unterminated", "unterminated"},
      {"id = 'a'; DROP TABLE t0", "unexpected character ';'"},
      {"id =", "filter ended"},
      {"(id = 'a'", "expected ')'"},
      {"id IN ()", "a column or a literal"},
  };
  for (const auto& c : cases) {
    auto r = table_->count_rows(c.filter);
    ASSERT_FALSE(r) << c.filter;
    EXPECT_THAT(r.error().message(), HasSubstr(c.message)) << c.filter;
    EXPECT_THAT(r.error().message(), HasSubstr("invalid filter"));
  }
}

// Rows of the fixture as indexes, for filters whose answer is worked out
// beside them.
using RowSet = std::set<int>;

// The bound has to match the number of rows written by SetUp, since complements are taken against
// this set.
RowSet all_rows() {
  RowSet rows;
  for (int i = 0; i < 300; ++i) rows.insert(i);
  return rows;
}

// Pairs a filter text with the row numbers it must select, which are computed with plain sets and
// not by the store.
struct NestedFilter {
  std::string name;
  std::string text;
  RowSet rows;
};

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Filters nested `levels` deep (each parenthesis and NOT is one level), in
// the shapes that stress a parser and a translator differently.
std::vector<NestedFilter> nested_filters(int levels) {
  std::vector<NestedFilter> out;
  out.push_back({"parentheses", repeat("(", levels) + "id = 'k1'" + repeat(")", levels), {1}});
  // The id is never null, so NOT is an exact complement here. An even number of NOTs cancels out
  // and leaves row 1, an odd number selects the other 299.
  RowSet not_one = all_rows();
  not_one.erase(1);
  out.push_back({"NOTs", repeat("NOT ", levels) + "id = 'k1'", levels % 2 ? not_one : RowSet{1}});
  // OR and AND alternating, the deep side last or first.
  for (bool deep_last : {true, false}) {
    std::string text = "id = 'k1'";
    RowSet rows{1};
    // Odd steps OR in row j + 1, even steps drop the rows without a time. Step 1 gives {1, 2},
    // step 9 adds row 10 and step 10 removes it again. Each step adds one pair of parentheses, so
    // the text ends up exactly `levels` deep.
    for (int j = 1; j <= levels; ++j) {
      const std::string term = j % 2 ? fmt::format("id = 'k{}'", j + 1) : "t IS NOT NULL";
      const std::string_view op = j % 2 ? " OR " : " AND ";
      text = deep_last ? fmt::format("({}{}{})", term, op, text) : fmt::format("({}{}{})", text, op, term);
      if (j % 2) {
        rows.insert(j + 1);
      } else {
        std::erase_if(rows, [](int i) { return i % 10 == 0; });
      }
    }
    out.push_back({deep_last ? "alternating, deep side last" : "alternating, deep side first", text, rows});
  }
  // NOT (id = 'kj' OR ...): two levels a step, one more NOT when odd.
  std::string text = "id = 'k0'";
  RowSet rows{0};
  // Each step adds row j and then takes the complement. From {0}, step 1 gives everything but 0
  // and 1. Step 2 adds nothing new and turns that back into {0, 1}, and step 3 leaves out 0, 1 and
  // 3. At 64 levels there are 32 steps, and the result is row 0 with the odd rows up to 31.
  for (int j = 1; j <= levels / 2; ++j) {
    text = fmt::format("NOT (id = 'k{}' OR {})", j, text);
    rows.insert(j);
    RowSet complement;
    std::ranges::set_difference(all_rows(), rows, std::inserter(complement, complement.end()));
    rows = std::move(complement);
  }
  if (levels % 2) {
    text = "NOT " + text;
    RowSet complement;
    std::ranges::set_difference(all_rows(), rows, std::inserter(complement, complement.end()));
    rows = std::move(complement);
  }
  out.push_back({"NOT over OR", text, rows});
  return out;
}

// The set runs through its numbers in ascending order, which is the order the rows were appended
// in. Sorting the ids as text would put k10 before k2.
std::vector<std::string> ids_of(const RowSet& rows) {
  std::vector<std::string> ids;
  for (int i : rows) ids.push_back("k" + std::to_string(i));
  return ids;
}

// `count` terms made by `term(i)`, joined by `op`.
template <typename Term>
std::string chain(int count, std::string_view op, Term term) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    // The operator goes before each term but the first, so a single term stands alone and a count
    // of 0 gives an empty string.
    if (i) out += op;
    out += term(i);
  }
  return out;
}

TEST_F(FilterTableTest, FiltersNestedToTheLimitAnswerAndDeeperOnesAreRefused) {
  // At the limit the ids themselves are compared, not just their number, so a wrong set of the
  // right size would be noticed.
  for (const auto& f : nested_filters(kMaxFilterNesting)) {
    EXPECT_EQ(strings_of(collect(table_->query(f.text)), "id"), ids_of(f.rows)) << f.name;
  }
  // One level more must be refused in each shape. The odd depth also uses the extra NOT in the
  // last shape.
  for (const auto& f : nested_filters(kMaxFilterNesting + 1)) {
    auto r = table_->count_rows(f.text);
    ASSERT_FALSE(r) << f.name;
    EXPECT_THAT(r.error().message(), HasSubstr("invalid filter")) << f.name;
    EXPECT_THAT(r.error().message(), HasSubstr("deeper than 64 levels")) << f.name;
  }
}

// Length without depth is not limited by nesting. Terms count up in threes, so of the ids k0 to
// k29997 only the 100 multiples of 3 below 300 exist. With "t IS NOT NULL" added, the 10 multiples
// of 30 drop out and 90 remain.
TEST_F(FilterTableTest, LongFlatRunsAreAnswered) {
  const std::string ten_thousand_ors = chain(10000, " OR ", [](int i) { return fmt::format("id = 'k{}'", i * 3); });
  struct Case {
    std::string name;
    std::string filter;
    std::uint64_t rows;
  } cases[] = {
      {"10,000 ORs", ten_thousand_ors, 100},
      {"10,000 ANDs", chain(10000, " AND ", [](int i) { return fmt::format("id != 'k{}'", i * 3); }), 200},
      {"10,000 ANDs in ORs",
       chain(5000, " OR ", [](int i) { return fmt::format("id = 'k{}' AND t IS NOT NULL", i * 3); }), 90},
      {"10,000 NOT IN terms",
       chain(10000, " AND ", [](int i) { return fmt::format("id NOT IN ('k{}')", i * 3); }), 200},
      {"100,000 ANDs without values", chain(100000, " AND ", [](int) { return "tag IS NOT NULL"; }), 201},
  };
  for (const auto& c : cases) EXPECT_EQ(count(c.filter), c.rows) << c.name;

  // Asks for as many hits as the table has rows, so the 100 found are the effect of the filter and
  // not of the limit.
  auto hits = collect(table_->vector_search(vector::testing::vq({0, 0}, 300, std::nullopt, std::nullopt,
                                                                ten_thousand_ors)));
  std::size_t found = 0;
  for (const auto& b : hits) found += b.num_rows();
  EXPECT_EQ(found, 100u);
  // Comes last because it removes the rows that the checks above count on.
  EXPECT_EQ(expect_ok(table_->delete_rows(ten_thousand_ors)), 100u);
  EXPECT_EQ(expect_ok(table_->count_rows()), 200u);
}

// SQLite prepares terms in time that grows with the square of their
// number: past the cap a filter is refused at once, as text or as a tree.
// Equalities that become one IN list and IS [NOT] NULL tests do not count.
TEST_F(FilterTableTest, FiltersWithTooManyTermsAreRefused) {
  // The sizes below are derived from the cap, so they stay just past it when it changes.
  const int cap = static_cast<int>(kMaxFilterTerms);
  const std::string over_cap = fmt::format("filter holds {} terms, more than {}", cap + 1, cap);
  struct Case {
    std::string name;
    std::string filter;
    std::string message;
  };
  // These are forms that cannot be folded into one list: ranges, inequalities under OR, equalities
  // under AND, and column against column. Where a unit holds two tests, both count, so 20,000
  // ranges make 40,000 terms.
  const std::vector<Case> cases = {
      {"20,000 ORed ranges",
       chain(20000, " OR ", [](int i) { return fmt::format("(t >= {} AND t < {}.5)", i, i); }),
       fmt::format("filter holds 40000 terms, more than {}", cap)},
      {"inequalities in an OR run", chain(cap + 1, " OR ", [](int i) { return fmt::format("id != 'k{}'", i); }),
       over_cap},
      {"equalities in an AND run", chain(cap + 1, " AND ", [](int i) { return fmt::format("id = 'k{}'", i); }),
       over_cap},
      {"columns compared", chain(cap + 1, " OR ", [](int) { return "t > t"; }), over_cap},
      {"IN lists in ANDs", chain(cap + 1, " OR ", [](int i) { return fmt::format("(id IN ('k{}') AND t > 0)", i); }),
       fmt::format("filter holds {} terms, more than {}", 2 * (cap + 1), cap)},
      {"equalities of two columns under NOT",
       "NOT (" + chain(cap / 2 + 1, " OR ", [](int i) { return fmt::format("t = {} AND tag = 'x{}'", i, i); }) + ")",
       fmt::format("filter holds {} terms, more than {}", 2 * (cap / 2 + 1), cap)},
  };
  for (const auto& c : cases) {
    auto r = table_->count_rows(c.filter);
    ASSERT_FALSE(r) << c.name;
    // The message quotes the filter between the fixed start and the reason, so only the two ends
    // are compared.
    EXPECT_THAT(r.error().message(), StartsWith("invalid filter \"")) << c.name;
    EXPECT_THAT(r.error().message(), EndsWith("\": " + c.message)) << c.name;
  }
  // At the cap, and far past it in forms that bind values in one list or none.
  EXPECT_EQ(count(chain(cap, " OR ", [](int i) { return fmt::format("(id = 'k{}' AND t IS NOT NULL)", i); })), 270u);
  // All 50,000 equalities are on one column under OR, so they count as a single list. Ids from
  // k300 on match nothing, which leaves the 300 rows of the table.
  EXPECT_EQ(count(chain(50000, " OR ", [](int i) { return fmt::format("id = 'k{}'", i); })), 300u);
  EXPECT_EQ(count(chain(20000, " AND ", [](int) { return "tag IS NOT NULL"; })), 201u);

  // A tree built in code meets the same cap.
  auto tree = std::make_unique<FilterExpr>();
  tree->kind = FilterExpr::Kind::kOr;
  // Runs to cap inclusive, so the tree gets cap + 1 leaves and is one term over.
  for (int i = 0; i <= cap; ++i) {
    auto leaf = std::make_unique<FilterExpr>();
    leaf->op = CompareOp::kLt;
    leaf->lhs.is_column = true;
    leaf->lhs.column = "t";
    leaf->rhs.literal = static_cast<double>(i);
    tree->children.push_back(std::move(leaf));
  }
  // Called directly, without the parser, so the error is the bare reason and lacks the "invalid
  // filter" text that count_rows puts in front.
  auto sql = filter_to_sql(*tree, *schema_);
  ASSERT_FALSE(sql);
  EXPECT_EQ(sql.error().message(), over_cap);
}

TEST_F(FilterTableTest, SqliteRefusalsOfAFilterNameTheFilter) {
  // More values than SQLite binds in one statement (32766 upstream, 250000
  // in Debian's build).
  auto r = table_->count_rows(
      "id IN (" + chain(250001, ", ", [](int i) { return fmt::format("'k{}'", i); }) + ")");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("invalid filter \"id IN ('k0', 'k1'"));
  EXPECT_THAT(r.error().message(), HasSubstr("too many SQL variables"));
}

// Filter trees of any depth, built in code, translate and free without
// recursion.
std::vector<std::pair<std::string, Filter>> deep_trees(int size) {
  auto leaf = [] {
    auto n = std::make_unique<FilterExpr>();
    n->kind = FilterExpr::Kind::kIsNotNull;
    n->lhs.is_column = true;
    n->lhs.column = "tag";
    return n;
  };
  // A null second child is left out, which is how the same helper builds NOT nodes with one
  // operand.
  auto join = [](FilterExpr::Kind kind, Filter a, Filter b) {
    auto n = std::make_unique<FilterExpr>();
    n->kind = kind;
    n->children.push_back(std::move(a));
    if (b) n->children.push_back(std::move(b));
    return n;
  };
  std::vector<std::pair<std::string, Filter>> out;
  Filter left_deep = leaf();
  Filter alternating = leaf();
  Filter nots = leaf();
  // Each pass wraps the tree built so far in a new root, so depth grows by one per pass: on the
  // left, on the right, and through NOT. The first two shapes also gain a leaf each time and end
  // with size + 1 leaves.
  for (int i = 0; i < size; ++i) {
    left_deep = join(FilterExpr::Kind::kAnd, std::move(left_deep), leaf());
    alternating = join(i % 2 ? FilterExpr::Kind::kAnd : FilterExpr::Kind::kOr, leaf(), std::move(alternating));
    nots = join(FilterExpr::Kind::kNot, std::move(nots), nullptr);
  }
  out.emplace_back("left-deep AND chain", std::move(left_deep));
  out.emplace_back("alternating right-deep chain", std::move(alternating));
  out.emplace_back("NOT chain", std::move(nots));
  return out;
}

// Either an answer or a clean refusal is acceptable on a small stack, depending on the case. Deep
// nesting must be refused, while long flat chains must be answered.
TEST_F(FilterTableTest, DeepAndLongFiltersAreAnsweredOnASmallStack) {
  struct Case {
    std::string name;
    std::string filter;
    std::optional<std::uint64_t> rows;  // none: refused as an invalid filter
  };
  std::vector<Case> cases = {
      {"400 parentheses", repeat("(", 400) + "id = 'k1'" + repeat(")", 400), std::nullopt},
      {"7,000 parentheses", repeat("(", 7000) + "id = 'k1'" + repeat(")", 7000), std::nullopt},
      {"100,000 NOTs", repeat("NOT ", 100000) + "id = 'k1'", std::nullopt},
      {"64 parentheses", repeat("(", 64) + "id = 'k1'" + repeat(")", 64), 1},
      {"100,000-term AND chain", chain(100000, " AND ", [](int) { return "tag IS NOT NULL"; }), 201},
      {"10,000-term OR chain", chain(10000, " OR ", [](int i) { return fmt::format("id = 'k{}'", i * 3); }), 100},
  };
  // Sized before the thread starts, so the worker only assigns to existing entries. It records
  // texts, and the main thread compares them after the join, so no lock is needed.
  std::vector<std::string> outcomes(cases.size());
  std::vector<std::string> tree_outcomes;
  // With 512 KiB of stack, code that used a call per level would run out long before 100,000
  // levels.
  auto thread = concurrency::start_thread({"filter-stack", 512 * 1024}, [&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      auto r = table_->count_rows(cases[i].filter);
      outcomes[i] = r ? std::to_string(*r) : r.error().message();
    }
    for (auto& [name, tree] : deep_trees(100000)) {
      auto sql = filter_to_sql(*tree, *schema_);
      std::size_t tests = 0;
      // Counts how often the test on "tag" occurs; c1 is that column, the second of the schema
      // counted from 0. The loop does not run when translation failed, and stepping by one past a
      // match keeps find from returning it again.
      for (std::size_t at = 0; sql && (at = sql->sql.find("c1 IS NOT NULL", at)) != std::string::npos; ++at) {
        ++tests;
      }
      // A long result is reduced to its number of tests, while a single one is shown as SQL. The
      // NOT chain has an even 100,000 NOTs, which cancel out and leave just the one test.
      tree_outcomes.push_back(fmt::format("{}: {}", name, !sql ? sql.error().message()
                                                     : tests > 1 ? std::to_string(tests) + " tests"
                                                                 : sql->sql));
      // Frees the tree on this thread, so that destroying it is put through the small stack as
      // well.
      tree.reset();
    }
  });
  ASSERT_TRUE(thread) << thread.error().message();
  thread->join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].rows) {
      EXPECT_EQ(outcomes[i], std::to_string(*cases[i].rows)) << cases[i].name;
    } else {
      EXPECT_THAT(outcomes[i], HasSubstr("deeper than 64 levels")) << cases[i].name;
      EXPECT_THAT(outcomes[i], HasSubstr("invalid filter")) << cases[i].name;
    }
  }
  // The 100,001 tests are the 100,000 leaves added in the loop and the leaf each chain started
  // from.
  EXPECT_THAT(tree_outcomes, ElementsAre("left-deep AND chain: 100001 tests",
                                         "alternating right-deep chain: 100001 tests",
                                         "NOT chain: (c1 IS NOT NULL)"));
}

// The 99 null tags and row k1, whose tag is "plain", do not overlap, so 100 rows go and 200 stay.
TEST_F(FilterTableTest, DeleteByFilterRemovesOnlyMatchingRows) {
  EXPECT_EQ(expect_ok(table_->delete_rows("tag IS NULL OR id = 'k1'")), 100u);
  EXPECT_EQ(count("id = 'k1'"), 0u);
  EXPECT_EQ(expect_ok(table_->count_rows()), 200u);
}

// With the 300 rows of the fixture there are 2,300 in all, which is 1024 + 1024 + 252. The first
// batch spans both appends, so batches follow the row count and not the way the rows were written.
TEST_F(FilterTableTest, PlainQueryStreamsBatchesOfAtMost1024Rows) {
  Utf8Column ids;
  Float32ListColumn vectors{.list_size = 2, .values = {}, .validity = {}};
  for (int i = 0; i < 2000; ++i) {
    ids.push_back("m" + std::to_string(i));
    vectors.values.insert(vectors.values.end(), {1, 1});
  }
  // The parentheses matter: Utf8Column(2000) and Float64Column(2000) are 2,000 nulls each, while
  // braces around 2000 would make a Float64Column with that single value.
  expect_ok(table_->add(expect_ok(RecordBatch::make(
      schema_, {ids, Utf8Column(2000), Float64Column(2000), vectors}))));
  auto batches = collect(table_->query(std::nullopt));
  std::vector<std::size_t> sizes;
  for (const auto& b : batches) sizes.push_back(b.num_rows());
  EXPECT_THAT(sizes, ElementsAre(1024, 1024, 252));
  EXPECT_EQ(strings_of(collect(table_->query("id = 'm1999'")), "id"), std::vector<std::string>{"m1999"});
}

TEST(VectorStoreTest, WriteTransactionRollsBackEveryOperationOnError) {
  ScratchDir dir;
  auto store = expect_ok(Store::open(dir.path()));
  auto schema = id_vector_schema(2);
  auto table = expect_ok(store->create_table("t", *schema));
  expect_ok(table.add(id_vector_batch(schema, {"a", "b"}, {1, 1, 2, 2})));
  // Both operations succeed before the error is returned, so there is something to undo: a deleted
  // row and a whole new table.
  auto status = store->write_transaction([&]() -> Status {
    ZARVO_TRY(table.delete_rows("id = 'a'"));
    ZARVO_TRY(store->create_table("u", *schema));
    return make_error("append failed");
  });
  ASSERT_FALSE(status);
  // Read through the handle opened before the transaction, which stays usable after the rollback
  // and sees both rows again.
  EXPECT_EQ(expect_ok(table.count_rows()), 2u);
  EXPECT_THAT(expect_ok(store->table_names()), ElementsAre("t"));
}

TEST(VectorStoreTest, ConcurrentConnectionsWriteAndReadTheSameStore) {
  ScratchDir dir;
  auto schema = id_vector_schema(4);
  {
    // Creates the table and lets go of the store, so the threads below share it only through the
    // directory.
    auto store = expect_ok(Store::open(dir.path()));
    expect_ok(store->create_table("t", *schema));
  }
  constexpr int kThreads = 6;
  constexpr int kAppends = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // Every thread opens a store of its own, and the table is opened again for each append. `t` is
    // captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      auto store = Store::open(dir.path());
      // Gives up this thread, as nothing can follow without a store. Failures further down are
      // counted only, so one bad call does not hide others.
      if (!store) return void(++failures);
      for (int i = 0; i < kAppends; ++i) {
        auto table = (*store)->open_table("t");
        if (!table) return void(++failures);
        std::string id = "w" + std::to_string(t) + "_" + std::to_string(i);
        // Ids and seeds differ for each append: i stays below 20, so t * 100 + i never repeats.
        if (!table->add(id_vector_batch(schema, {id}, random_vectors(1, 4, t * 100 + i)))) ++failures;
        if (!table->count_rows()) ++failures;
        if (!table->vector_search(vector::testing::vq({0, 0, 0, 0}, 3))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Counted through a fresh store: 6 threads with 20 single-row appends must give 120 rows, so an
  // append that was lost without an error would show up.
  auto store = expect_ok(Store::open(dir.path()));
  EXPECT_EQ(expect_ok(expect_ok(store->open_table("t")).count_rows()), std::uint64_t{kThreads * kAppends});
}

TEST(VectorStoreTest, OpenUriDecodesPercentEscapes) {
  ScratchDir dir;
  // %20 becomes a space and %25 a percent sign, so the directory is named "with space%". Opening
  // creates it.
  auto store = expect_ok(Store::open_uri("file://" + dir.path().string() + "/with%20space%25"));
  EXPECT_EQ(store->dir(), dir.path() / "with space%");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "with space%"));
  EXPECT_FALSE(Store::open_uri("http://x/y"));
  EXPECT_FALSE(Store::open_uri("file://relative"));
}

}  // namespace
}  // namespace zarvo::vector::store
