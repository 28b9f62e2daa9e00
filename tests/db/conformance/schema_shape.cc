#include "db/conformance/schema_shape.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "db/sqlite/row.h"

namespace zarvo::db::conformance {
namespace {

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(std::string_view text) {
  auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  auto e = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(b, e - b + 1));
}

// Splits `text` at the commas outside parentheses and quotes.
std::vector<std::string> split_top_level(std::string_view text) {
  // For "round(a, 1), b" the comma at depth 1 stays, giving "round(a, 1)" and "b". A doubled quote
  // inside a literal flips `quoted` twice and so leaves the state as it was.
  std::vector<std::string> parts;
  int depth = 0;
  bool quoted = false;
  std::string current;
  for (char c : text) {
    if (c == '\'') quoted = !quoted;
    if (!quoted && c == '(') ++depth;
    if (!quoted && c == ')') --depth;
    if (!quoted && depth == 0 && c == ',') {
      parts.push_back(trim(current));
      current.clear();
      continue;
    }
    current += c;
  }
  // Blank text after the last comma gives no part, so empty input returns an empty list.
  if (!trim(current).empty()) parts.push_back(trim(current));
  return parts;
}

// The text between the parenthesis at `open` and its partner, and the end.
std::pair<std::string, std::size_t> parenthesised(std::string_view sql, std::size_t open) {
  // `open` must be the index of a "(". For "(a, f(b)) WHERE c" and 0 the result is "a, f(b)" and
  // 9, the index just past the closing parenthesis. Parentheses inside quotes don't count.
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = open; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'') quoted = !quoted;
    if (quoted) continue;
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) {
      return {std::string(sql.substr(open + 1, i - open - 1)), i + 1};
    }
  }
  // Without a closing partner, everything after `open` is returned and the end is the end of the
  // text.
  return {std::string(sql.substr(open + 1)), sql.size()};
}

// A suffix alone doesn't make a shadow table: the rest of the name must be a known full-text
// table. "notes_data" is a shadow only if "notes" is in the set, and otherwise it is compared as
// an ordinary table.
bool is_fts_shadow(const std::string& name, const std::set<std::string>& fts_tables) {
  static const char* kSuffixes[] = {"_data", "_idx", "_content", "_docsize", "_config"};
  for (const char* suffix : kSuffixes) {
    std::string_view s(suffix);
    if (name.size() > s.size() && name.ends_with(s) &&
        fts_tables.contains(name.substr(0, name.size() - s.size()))) {
      return true;
    }
  }
  return false;
}

Result<std::vector<ColumnShape>> read_columns(sqlite::Connection& c, const std::string& table) {
  ZARVO_ASSIGN_OR_RETURN(
      auto rows, c.fetch_all("SELECT name, type, \"notnull\", dflt_value, pk, hidden "
                             "FROM pragma_table_xinfo(?) ORDER BY cid",
                             table));
  std::vector<ColumnShape> columns;
  for (const auto& row : rows) {
    ZARVO_ASSIGN_OR_RETURN(auto hidden, row.get<std::int64_t>("hidden"));
    // FTS5 adds hidden columns of its own, such as rank, which no declaration lists. Generated
    // columns also have a nonzero value here and are left out.
    if (hidden != 0) continue;
    ColumnShape col;
    ZARVO_ASSIGN_OR_RETURN(col.name, row.get<std::string>("name"));
    ZARVO_ASSIGN_OR_RETURN(auto type, row.get<std::optional<std::string>>("type"));
    col.type = upper(type.value_or(""));
    ZARVO_ASSIGN_OR_RETURN(col.not_null, row.get<bool>("notnull"));
    ZARVO_ASSIGN_OR_RETURN(auto dflt, row.get<std::optional<std::string>>("dflt_value"));
    col.default_value = dflt ? normalise_default(*dflt) : "";
    ZARVO_ASSIGN_OR_RETURN(col.primary_key, row.get<int>("pk"));
    columns.push_back(std::move(col));
  }
  return columns;
}

// The UNINDEXED options of a full-text table's columns, from its declaration.
void read_fts_options(const std::string& sql, std::vector<ColumnShape>& columns) {
  // The first parenthesis opens the argument list of the fts5 declaration, which mixes columns
  // with options such as tokenize.
  auto open = sql.find('(');
  if (open == std::string::npos) return;
  for (const auto& arg : split_top_level(parenthesised(sql, open).first)) {
    static const std::regex kUnindexed(R"(^\"?(\w+)\"?\s+UNINDEXED$)", std::regex::icase);
    std::smatch m;
    // The whole argument must match, so "video_id UNINDEXED" sets the option on video_id, while a
    // plain column or a setting is passed over.
    if (!std::regex_match(arg, m, kUnindexed)) continue;
    for (auto& col : columns) {
      if (col.name == m[1].str()) col.option = "UNINDEXED";
    }
  }
}

std::vector<EnumCheckShape> read_enum_checks(const std::string& sql) {
  static const std::regex kCheck(R"(CHECK\s*\(\s*\"?(\w+)\"?\s+IN\s*\(([^)]*)\)\s*\))",
                                 std::regex::icase);
  // A doubled quote stays doubled in the captured value, so describe can put quotes around it and
  // get valid SQL back.
  static const std::regex kLiteral(R"('((?:[^']|'')*)')");
  std::vector<EnumCheckShape> checks;
  for (std::sregex_iterator it(sql.begin(), sql.end(), kCheck), end; it != end; ++it) {
    EnumCheckShape check{(*it)[1].str(), {}};
    // The list needs a named string, because the regex iterator below keeps iterators into it and
    // a temporary would be gone by then.
    std::string list = (*it)[2].str();
    for (std::sregex_iterator v(list.begin(), list.end(), kLiteral); v != end; ++v) {
      check.values.push_back((*v)[1].str());
    }
    checks.push_back(std::move(check));
  }
  return checks;
}

// A key over several columns gives one row, and so one shape, per column.
Result<std::vector<ForeignKeyShape>> read_foreign_keys(sqlite::Connection& c,
                                                       const std::string& table) {
  ZARVO_ASSIGN_OR_RETURN(auto rows, c.fetch_all("SELECT \"from\", \"table\", \"to\", on_delete "
                                                "FROM pragma_foreign_key_list(?) ORDER BY id, seq",
                                                table));
  std::vector<ForeignKeyShape> keys;
  for (const auto& row : rows) {
    ForeignKeyShape fk;
    ZARVO_ASSIGN_OR_RETURN(fk.column, row.get<std::string>("from"));
    ZARVO_ASSIGN_OR_RETURN(fk.parent_table, row.get<std::string>("table"));
    ZARVO_ASSIGN_OR_RETURN(auto to, row.get<std::optional<std::string>>("to"));
    // SQLite reports null when the REFERENCES clause names no parent column, which means the
    // parent's primary key.
    fk.parent_column = to.value_or("(primary key)");
    ZARVO_ASSIGN_OR_RETURN(fk.on_delete, row.get<std::string>("on_delete"));
    keys.push_back(std::move(fk));
  }
  return keys;
}

// The key list and WHERE clause of a CREATE INDEX statement.
std::pair<std::vector<std::string>, std::string> index_sql_parts(const std::string& sql) {
  static const std::regex kOn(R"(\sON\s+\"?\w+\"?\s*\()", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(sql, m, kOn)) return {};
  // The match ends with the opening parenthesis, so its last character is where the key list
  // starts. "CREATE INDEX i ON t(a, b DESC) WHERE c IS NULL" gives the keys "a" and "b DESC" and
  // the condition "c IS NULL".
  auto open = static_cast<std::size_t>(m.position(0) + m.length(0) - 1);
  auto [keys, end] = parenthesised(sql, open);
  std::string rest = trim(std::string_view(sql).substr(end));
  if (upper(rest.substr(0, 5)) == "WHERE") rest = rest.substr(5);
  return {split_top_level(keys), normalise_sql(rest)};
}

// Goes through the table's index list rather than sqlite_master alone, so the automatic indexes
// behind UNIQUE constraints are found too. Those have no SQL text, and index_sql_parts returns
// empty parts for them.
Result<std::vector<IndexShape>> read_indexes(sqlite::Connection& c, const std::string& table) {
  ZARVO_ASSIGN_OR_RETURN(
      auto list, c.fetch_all("SELECT l.name, l.\"unique\", l.origin, m.sql "
                             "FROM pragma_index_list(?) AS l "
                             "LEFT JOIN sqlite_master AS m ON m.type = 'index' AND m.name = l.name "
                             "ORDER BY l.name",
                             table));
  std::vector<IndexShape> indexes;
  for (const auto& row : list) {
    ZARVO_ASSIGN_OR_RETURN(auto origin, row.get<std::string>("origin"));
    if (origin == "pk") continue;  // the primary key shows in the columns
    IndexShape index;
    index.table = table;
    ZARVO_ASSIGN_OR_RETURN(index.name, row.get<std::string>("name"));
    ZARVO_ASSIGN_OR_RETURN(index.unique, row.get<bool>("unique"));
    ZARVO_ASSIGN_OR_RETURN(auto sql, row.get<std::optional<std::string>>("sql"));
    auto [sql_keys, where] = index_sql_parts(sql.value_or(""));
    index.where = where;
    // key = 1 leaves out the auxiliary columns, such as the rowid, that SQLite appends to the
    // index.
    ZARVO_ASSIGN_OR_RETURN(auto keys, c.fetch_all("SELECT cid, name, \"desc\" FROM "
                                                  "pragma_index_xinfo(?) WHERE key = 1 "
                                                  "ORDER BY seqno",
                                                  index.name));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ZARVO_ASSIGN_OR_RETURN(auto cid, keys[i].get<std::int64_t>("cid"));
      ZARVO_ASSIGN_OR_RETURN(auto name, keys[i].get<std::optional<std::string>>("name"));
      ZARVO_ASSIGN_OR_RETURN(auto desc, keys[i].get<bool>("desc"));
      std::string key = cid == -2 ? (i < sql_keys.size() ? normalise_sql(sql_keys[i]) : "?")
                                  : name.value_or("?");
      // The text of an expression key includes its own " DESC", five characters, which is cut so
      // that the next line adds it just once.
      if (cid == -2 && desc && key.ends_with(" DESC")) key.resize(key.size() - 5);
      if (desc) key += " DESC";
      index.keys.push_back(std::move(key));
    }
    if (origin == "u") {
      std::string joined;
      for (const auto& k : index.keys) joined += (joined.empty() ? "" : ", ") + k;
      index.name = "UNIQUE(" + joined + ")";
    }
    indexes.push_back(std::move(index));
  }
  return indexes;
}

// Reduces a trigger to its timing and event; the body is not part of the shape. "CREATE TRIGGER t
// AFTER UPDATE ON scenes" gives "AFTER UPDATE", and text that doesn't match gives "?".
std::string trigger_event(const std::string& sql) {
  static const std::regex kEvent(
      R"(^\s*CREATE\s+(?:TEMP\w*\s+)?TRIGGER\s+(?:IF\s+NOT\s+EXISTS\s+)?\S+\s+(BEFORE\s+|AFTER\s+|INSTEAD\s+OF\s+)?(INSERT|DELETE|UPDATE(?:\s+OF\s+[\w\s,\"]+?)?)\s+ON\s)",
      std::regex::icase);
  std::smatch m;
  if (!std::regex_search(sql, m, kEvent)) return "?";
  // SQLite treats a trigger without a stated timing as BEFORE, so both spellings compare equal.
  std::string timing = m[1].matched ? upper(trim(m[1].str())) : "BEFORE";
  std::string event = normalise_sql(m[2].str());
  auto of = upper(event).find(" OF ");
  // Keywords go to upper case but column names keep theirs: "update of confidence" becomes "UPDATE
  // OF confidence". of + 3 is the blank after OF, which separates it from the first column.
  std::string head = of == std::string::npos ? upper(event) : upper(event.substr(0, of)) + " OF" +
                                                                   event.substr(of + 3);
  return normalise_sql(timing) + " " + head;
}

std::string describe(const ColumnShape& c) {
  std::string out = c.type.empty() ? "(no type)" : c.type;
  if (c.not_null) out += " NOT NULL";
  // Normalising again does no harm, as the canonical names come back unchanged, and it lets a
  // shape hold either form.
  if (!c.default_value.empty()) out += " DEFAULT " + normalise_default(c.default_value);
  // The position is printed so that a changed order within a composite key shows as a difference.
  if (c.primary_key) out += fmt::format(" PRIMARY KEY#{}", c.primary_key);
  if (!c.option.empty()) out += " " + c.option;
  return out;
}

std::string describe(const ForeignKeyShape& fk) {
  return fmt::format("{} REFERENCES {}({}) ON DELETE {}", fk.column, fk.parent_table,
                     fk.parent_column, upper(fk.on_delete));
}

// Values are listed in stored order, so the same set in another order counts as a change.
std::string describe(const EnumCheckShape& check) {
  std::string values;
  for (const auto& v : check.values) values += (values.empty() ? "'" : ", '") + v + "'";
  return fmt::format("CHECK ({} IN ({}))", check.column, values);
}

std::string describe(const IndexShape& index) {
  std::string keys;
  for (const auto& k : index.keys) keys += (keys.empty() ? "" : ", ") + normalise_sql(k);
  std::string out = fmt::format("{}INDEX {} ON {}({})", index.unique ? "UNIQUE " : "", index.name,
                                index.table, keys);
  if (!index.where.empty()) out += " WHERE " + normalise_sql(index.where);
  return out;
}

std::string describe(const TriggerShape& t) { return t.event + " ON " + t.table; }

std::string describe(const ViewShape& v) {
  std::string cols;
  for (const auto& c : v.columns) cols += (cols.empty() ? "" : ", ") + c;
  return "(" + cols + ")";
}

// Compares two keyed collections by their descriptions.
template <typename T, typename KeyFn>
void diff_named(const std::string& what, const std::vector<T>& expected,
                const std::vector<T>& actual, KeyFn key, std::vector<std::string>& out) {
  // Keys must be unique within a collection, since a later element replaces an earlier one with
  // the same key. The maps also sort the output by key, whatever order the elements came in.
  std::map<std::string, std::string> want, got;
  for (const auto& e : expected) want[key(e)] = describe(e);
  for (const auto& a : actual) got[key(a)] = describe(a);
  for (const auto& [k, d] : want) {
    auto it = got.find(k);
    if (it == got.end()) {
      out.push_back(fmt::format("- {} {}: {}", what, k, d));
    } else if (it->second != d) {
      out.push_back(fmt::format("~ {} {}:\n    expected: {}\n    actual:   {}", what, k, d,
                                it->second));
    }
  }
  // Unexpected elements come after all missing and changed ones of the same kind.
  for (const auto& [k, d] : got) {
    if (!want.contains(k)) out.push_back(fmt::format("+ {} {}: {}", what, k, d));
  }
}

// diff_named ignores position, so column order gets a check of its own. Both lists are cut down to
// the shared columns first: a, b, c against a, c, x leaves a, c on both sides and reports no order
// change, while c, a would.
void diff_columns(const TableShape& want, const TableShape& got, std::vector<std::string>& out) {
  auto key = [&](const ColumnShape& c) { return want.name + "." + c.name; };
  diff_named("column", want.columns, got.columns, key, out);
  std::vector<std::string> want_order, got_order;
  std::set<std::string> common;
  for (const auto& c : want.columns) common.insert(c.name);
  for (const auto& c : got.columns) {
    if (common.contains(c.name)) got_order.push_back(c.name);
  }
  for (const auto& c : want.columns) {
    if (std::find(got_order.begin(), got_order.end(), c.name) != got_order.end()) {
      want_order.push_back(c.name);
    }
  }
  if (want_order != got_order) {
    out.push_back(fmt::format("~ table {}: column order\n    expected: {}\n    actual:   {}",
                              want.name, fmt::join(want_order, ", "), fmt::join(got_order, ", ")));
  }
}

}  // namespace

std::string normalise_sql(std::string_view sql) {
  std::string out;
  bool space = false;
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // A blank is only remembered here and written before the next character, so leading and
      // trailing blanks vanish and a run becomes one.
      space = !out.empty();
      continue;
    }
    bool tight = c == ')' || c == ',' || (!out.empty() && out.back() == '(');
    // A comma is followed by one blank whether or not the source had one, which makes "a,b" and
    // "a, b" equal.
    if ((space && !tight) || (!out.empty() && out.back() == ',')) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string normalise_default(std::string_view sql_default) {
  std::string d = trim(sql_default);
  while (d.size() >= 2 && d.front() == '(' && d.back() == ')') d = trim(d.substr(1, d.size() - 2));
  // The upper-case copy serves only to recognise time functions; the results below are built from
  // `d`, so a text literal keeps its case.
  std::string u = upper(normalise_sql(d));
  if (d == "now-text" || d == "now-iso" || d == "now-epoch") return d;
  if (u == "CURRENT_TIMESTAMP" || u == "DATETIME('NOW')") return "now-text";
  if (u.starts_with("STRFTIME('%Y-%M-%DT%H:%M:%FZ'")) return "now-iso";
  if (u == "UNIXEPOCH()" || u.find("STRFTIME('%S'") != std::string::npos) return "now-epoch";
  // SQLite can accept a double-quoted default as a string, so "red" in double quotes becomes
  // 'red'.
  if (d.size() >= 2 && d.front() == '"' && d.back() == '"') {
    return "'" + d.substr(1, d.size() - 2) + "'";
  }
  char* end = nullptr;
  double number = std::strtod(d.c_str(), &end);
  // The whole text must parse as a number. That makes 0.0 and 0 the same, while a quoted literal
  // falls through unchanged.
  if (!d.empty() && end == d.c_str() + d.size()) return fmt::format("{}", number);
  return d;
}

Result<SchemaShape> read_schema(sqlite::Connection& c) {
  SchemaShape schema;
  ZARVO_ASSIGN_OR_RETURN(auto objects,
                         c.fetch_all("SELECT type, name, tbl_name, sql FROM sqlite_master "
                                     "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name"));
  std::set<std::string> fts_tables;
  for (const auto& row : objects) {
    ZARVO_ASSIGN_OR_RETURN(auto sql, row.get<std::optional<std::string>>("sql"));
    // The full-text names are gathered in a pass of their own, because the next pass needs them to
    // recognise shadow tables and to set each table's kind.
    if (upper(sql.value_or("")).find("USING FTS5") != std::string::npos) {
      ZARVO_ASSIGN_OR_RETURN(auto name, row.get<std::string>("name"));
      fts_tables.insert(name);
    }
  }
  for (const auto& row : objects) {
    ZARVO_ASSIGN_OR_RETURN(auto type, row.get<std::string>("type"));
    ZARVO_ASSIGN_OR_RETURN(auto name, row.get<std::string>("name"));
    ZARVO_ASSIGN_OR_RETURN(auto table, row.get<std::string>("tbl_name"));
    ZARVO_ASSIGN_OR_RETURN(auto sql_opt, row.get<std::optional<std::string>>("sql"));
    std::string sql = sql_opt.value_or("");
    // Index rows match no branch here; indexes are read through their table instead. The name
    // filter in the query drops automatic indexes, but read_indexes still finds them.
    if (type == "table") {
      if (is_fts_shadow(name, fts_tables)) continue;
      TableShape shape{name, fts_tables.contains(name) ? "fts5" : "table", {}, {}, {}};
      ZARVO_ASSIGN_OR_RETURN(shape.columns, read_columns(c, name));
      if (shape.kind == "fts5") {
        read_fts_options(sql, shape.columns);
      } else {
        ZARVO_ASSIGN_OR_RETURN(shape.foreign_keys, read_foreign_keys(c, name));
        shape.enum_checks = read_enum_checks(sql);
        ZARVO_ASSIGN_OR_RETURN(auto indexes, read_indexes(c, name));
        for (auto& index : indexes) schema.indexes.push_back(std::move(index));
      }
      schema.tables.push_back(std::move(shape));
    } else if (type == "trigger") {
      schema.triggers.push_back({name, table, trigger_event(sql)});
    } else if (type == "view") {
      ViewShape view{name, {}};
      ZARVO_ASSIGN_OR_RETURN(auto columns, read_columns(c, name));
      for (const auto& col : columns) view.columns.push_back(col.name);
      schema.views.push_back(std::move(view));
    }
  }
  return schema;
}

std::vector<std::string> diff_schema(const SchemaShape& expected, const SchemaShape& actual) {
  std::vector<std::string> out;
  std::map<std::string, const TableShape*> got;
  // The pointers refer into `actual`, which outlives the map and isn't changed.
  for (const auto& t : actual.tables) got[t.name] = &t;
  std::set<std::string> wanted;
  for (const auto& want : expected.tables) {
    wanted.insert(want.name);
    auto it = got.find(want.name);
    if (it == got.end()) {
      out.push_back(fmt::format("- table {} ({})", want.name, want.kind));
      // A missing table is one line, without its columns, keys or checks. Its indexes and triggers
      // are still reported, as they are compared across the whole schema below.
      continue;
    }
    const TableShape& have = *it->second;
    if (have.kind != want.kind) {
      out.push_back(fmt::format("~ table {}: kind {} expected, {} found", want.name, want.kind,
                                have.kind));
    }
    diff_columns(want, have, out);
    auto fk_key = [&](const ForeignKeyShape& fk) { return want.name + "." + fk.column; };
    diff_named("foreign key", want.foreign_keys, have.foreign_keys, fk_key, out);
    auto check_key = [&](const EnumCheckShape& e) { return want.name + "." + e.column; };
    diff_named("check", want.enum_checks, have.enum_checks, check_key, out);
  }
  for (const auto& t : actual.tables) {
    if (!wanted.contains(t.name)) out.push_back(fmt::format("+ table {} ({})", t.name, t.kind));
  }
  // A constraint name such as "UNIQUE(name)" can occur in several tables, so the table is put in
  // front. Named indexes are already unique within a database.
  auto index_key = [](const IndexShape& i) {
    return i.name.starts_with("UNIQUE(") ? i.table + " " + i.name : i.name;
  };
  diff_named("index", expected.indexes, actual.indexes, index_key, out);
  diff_named("trigger", expected.triggers, actual.triggers,
             [](const TriggerShape& t) { return t.name; }, out);
  diff_named("view", expected.views, actual.views, [](const ViewShape& v) { return v.name; }, out);
  return out;
}

}  // namespace zarvo::db::conformance
