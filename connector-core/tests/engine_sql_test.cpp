// The engine owns the catalogue: SQL in the connector's sources names only the connector's own
// tables (stable ids, aliases, the legacy map, the change log, health, the scan index). Every
// read and write of a table the engine's migrations create goes through corvane-local.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::engine_sql {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceRoot = CORVANE_SOURCE_ROOT;
const fs::path kCoreSources = kSourceRoot / "connector-core/src";
const fs::path kEngineDb = kSourceRoot / "corvane-local/src/corvane-local/db";

// The text a C++ statement (up to its ';') gives to SQL: its string literals, adjacent ones
// joined as the compiler joins them, and " ? " where code stands between two literals.
struct LiteralText {
  std::string text;
  int line = 0;  // where the statement's first literal starts
};

bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The identifier (or number) that ends right before `at`.
std::string_view identifier_before(std::string_view source, std::size_t at) {
  std::size_t start = at;
  while (start > 0 && is_identifier_char(source[start - 1])) --start;
  return source.substr(start, at - start);
}

// Whether `word` is nothing or an encoding prefix, followed by `kind` ("R" for raw strings).
bool literal_prefix(std::string_view word, std::string_view kind) {
  if (!word.ends_with(kind)) return false;
  const std::string_view prefix = word.substr(0, word.size() - kind.size());
  return prefix.empty() || prefix == "u8" || prefix == "u" || prefix == "U" || prefix == "L";
}

// The character after a backslash in an ordinary literal.
char unescaped(char c) {
  switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case 'r': return '\r';
    default: return c;
  }
}

std::vector<LiteralText> statement_literals(std::string_view source) {
  std::vector<LiteralText> statements;
  LiteralText current;
  bool has_literal = false;
  bool code_since_literal = false;
  int line = 1;
  auto finish_statement = [&] {
    if (has_literal) statements.push_back(std::move(current));
    current = {};
    has_literal = false;
    code_since_literal = false;
  };
  auto start_literal = [&] {
    if (!has_literal) {
      current.line = line;
      has_literal = true;
    } else if (code_since_literal) {
      current.text += " ? ";
    }
    code_since_literal = false;
  };
  std::size_t i = 0;
  while (i < source.size()) {
    const char c = source[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (source.substr(i, 2) == "//") {
      while (i < source.size() && source[i] != '\n') ++i;
    } else if (source.substr(i, 2) == "/*") {
      const std::size_t end = source.find("*/", i + 2);
      const std::size_t stop = end == std::string_view::npos ? source.size() : end + 2;
      line += static_cast<int>(std::count(source.begin() + i, source.begin() + stop, '\n'));
      i = stop;
    } else if (c == '"' && literal_prefix(identifier_before(source, i), "R")) {
      const std::size_t open = source.find('(', i);
      const std::string closing = ")" + std::string(source.substr(i + 1, open - i - 1)) + "\"";
      const std::size_t end = source.find(closing, open);
      const std::size_t stop = end == std::string_view::npos ? source.size() : end;
      start_literal();
      current.text.append(source.substr(open + 1, stop - open - 1));
      line += static_cast<int>(std::count(source.begin() + open, source.begin() + stop, '\n'));
      i = std::min(source.size(), stop + closing.size());
    } else if (c == '"') {
      start_literal();
      for (++i; i < source.size() && source[i] != '"' && source[i] != '\n'; ++i) {
        if (source[i] == '\\' && i + 1 < source.size()) {
          current.text += unescaped(source[++i]);
        } else {
          current.text += source[i];
        }
      }
      ++i;
    } else if (c == '\'' && literal_prefix(identifier_before(source, i), "")) {
      // A character literal; a quote after a digit is a digit separator (1'000).
      for (++i; i < source.size() && source[i] != '\'' && source[i] != '\n'; ++i) {
        if (source[i] == '\\') ++i;
      }
      ++i;
      code_since_literal = true;
    } else if (c == ';') {
      finish_statement();
      ++i;
    } else {
      if (!std::isspace(static_cast<unsigned char>(c))) code_since_literal = true;
      ++i;
    }
  }
  finish_statement();
  return statements;
}

// SQL words and punctuation; quoted SQL strings and SQL comments dropped.
std::vector<std::string> sql_tokens(std::string_view sql) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (sql.substr(i, 2) == "--") {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '\'') {
      const std::size_t end = sql.find('\'', i + 1);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (c == '"' || c == '`' || c == '[') {
      // A quoted identifier is still a name.
      const char closing = c == '[' ? ']' : c;
      const std::size_t end = sql.find(closing, i + 1);
      const std::size_t stop = end == std::string_view::npos ? sql.size() : end;
      tokens.emplace_back(sql.substr(i + 1, stop - i - 1));
      i = std::min(sql.size(), stop + 1);
    } else if (is_identifier_char(c)) {
      const std::size_t start = i;
      while (i < sql.size() && is_identifier_char(sql[i])) ++i;
      tokens.emplace_back(sql.substr(start, i - start));
    } else {
      if (!std::isspace(static_cast<unsigned char>(c))) tokens.emplace_back(1, c);
      ++i;
    }
  }
  return tokens;
}

bool is_sql_statement(const std::vector<std::string>& tokens) {
  static const std::set<std::string, std::less<>> kStatementWords = {
      "SELECT", "INSERT", "UPDATE", "DELETE", "REPLACE", "WITH", "CREATE", "ALTER", "DROP", "PRAGMA"};
  return std::any_of(tokens.begin(), tokens.end(), [](const std::string& t) { return kStatementWords.contains(t); });
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool is_name(const std::string& token) {
  static const std::set<std::string, std::less<>> kKeywords = {
      "AS",    "WHERE", "JOIN",  "LEFT", "RIGHT",  "INNER",  "OUTER", "CROSS", "NATURAL", "ON",     "USING",
      "GROUP", "ORDER", "LIMIT", "SET",  "VALUES", "SELECT", "UNION", "BEGIN", "END",     "HAVING", "WINDOW",
      "IF",    "NOT",   "EXISTS", "OR",  "DEFAULT", "INDEXED", "RETURNING"};
  return !token.empty() && (std::isalpha(static_cast<unsigned char>(token[0])) || token[0] == '_') &&
         !kKeywords.contains(upper(token));
}

// The tables a SQL text names: after FROM (and its comma list), JOIN, INTO, UPDATE, TABLE, ON
// (indexes and triggers) and PRAGMA table_info(...).
std::vector<std::string> named_tables(const std::vector<std::string>& tokens) {
  std::vector<std::string> tables;
  auto name_at = [&](std::size_t at) -> std::size_t {
    // Skips `OR IGNORE`, `IF NOT EXISTS` and a main./temp. schema, and gives the name's index.
    while (at < tokens.size()) {
      const std::string word = upper(tokens[at]);
      if (word == "OR" || word == "IF" || word == "NOT" || word == "EXISTS" || word == "ONLY") {
        at += word == "OR" ? 2 : 1;
      } else if ((word == "MAIN" || word == "TEMP") && at + 1 < tokens.size() && tokens[at + 1] == ".") {
        at += 2;
      } else {
        break;
      }
    }
    if (at >= tokens.size() || !is_name(tokens[at])) return tokens.size();
    if (at + 1 < tokens.size() && tokens[at + 1] == ".") return tokens.size();  // a column, a.b
    return at;
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string word = upper(tokens[i]);
    if (word == "PRAGMA" && i + 3 < tokens.size() && tokens[i + 2] == "(") {
      if (const std::size_t at = name_at(i + 3); at < tokens.size()) tables.push_back(tokens[at]);
      continue;
    }
    if (word != "FROM" && word != "JOIN" && word != "INTO" && word != "UPDATE" && word != "TABLE" && word != "ON") {
      continue;
    }
    std::size_t at = name_at(i + 1);
    while (at < tokens.size()) {
      tables.push_back(tokens[at]);
      if (word != "FROM") break;
      // FROM a x, b y: each comma brings another table.
      std::size_t next = at + 1;
      if (next < tokens.size() && upper(tokens[next]) == "AS") ++next;
      if (next < tokens.size() && is_name(tokens[next])) ++next;
      if (next >= tokens.size() || tokens[next] != ",") break;
      at = name_at(next + 1);
    }
  }
  return tables;
}

struct Finding {
  int line = 0;
  std::string table;
  bool operator==(const Finding&) const = default;
};

std::vector<Finding> engine_tables_in(std::string_view source, const std::set<std::string, std::less<>>& engine) {
  std::vector<Finding> found;
  for (const auto& statement : statement_literals(source)) {
    const auto tokens = sql_tokens(statement.text);
    if (!is_sql_statement(tokens)) continue;
    for (const auto& table : named_tables(tokens)) {
      if (engine.contains(table)) found.push_back({statement.line, table});
    }
  }
  return found;
}

// The tables the engine's migrations create: CREATE [VIRTUAL] TABLE names, the targets of
// ALTER TABLE ... RENAME TO, and the full-text tables its helper builds for a named table.
std::set<std::string, std::less<>> tables_created_by(std::string_view migrations) {
  std::set<std::string, std::less<>> tables;
  for (const auto& statement : statement_literals(migrations)) {
    const auto tokens = sql_tokens(statement.text);
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
      const std::string word = upper(tokens[i]);
      std::size_t at = tokens.size();
      if (word == "CREATE") {
        std::size_t next = i + 1;
        while (next < tokens.size() && (upper(tokens[next]) == "VIRTUAL" || upper(tokens[next]) == "TEMP")) ++next;
        if (next < tokens.size() && upper(tokens[next]) == "TABLE") at = next + 1;
      } else if (word == "RENAME" && upper(tokens[i + 1]) == "TO") {
        at = i + 2;
      }
      while (at < tokens.size() && (upper(tokens[at]) == "IF" || upper(tokens[at]) == "NOT" ||
                                    upper(tokens[at]) == "EXISTS")) {
        ++at;
      }
      if (at < tokens.size() && is_name(tokens[at])) tables.insert(tokens[at]);
    }
  }
  static const std::regex kFullTextTable(R"re(fts_table_and_triggers\(\s*"(\w+)")re");
  const std::string text(migrations);
  for (std::sregex_iterator it(text.begin(), text.end(), kFullTextTable), end; it != end; ++it) {
    tables.insert((*it)[1].str() + "_fts");
  }
  return tables;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string, std::less<>> engine_tables() {
  std::set<std::string, std::less<>> tables;
  for (const char* file : {"migrations_list.cpp", "migrate.cpp"}) {
    auto found = tables_created_by(read_text(kEngineDb / file));
    tables.merge(found);
  }
  return tables;
}

bool is_source_file(const fs::path& path) {
  const auto extension = path.extension();
  return extension == ".cpp" || extension == ".hpp" || extension == ".h" || extension == ".c";
}

// "file:line names table" for every statement below `root` on one of `engine`'s tables.
std::vector<std::string> engine_sql_below(const fs::path& root, const std::set<std::string, std::less<>>& engine) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || !is_source_file(entry.path())) continue;
    for (const auto& finding : engine_tables_in(read_text(entry.path()), engine)) {
      lines.push_back(entry.path().lexically_relative(root).generic_string() + ":" + std::to_string(finding.line) +
                      " names " + finding.table);
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> tables_of(const std::vector<Finding>& findings) {
  std::vector<std::string> tables;
  for (const auto& finding : findings) tables.push_back(finding.table);
  return tables;
}

const std::set<std::string, std::less<>> kSomeEngineTables = {"tracks",    "albums", "artists", "files",
                                                               "scan_jobs", "genres", "tracks_fts"};

TEST(EngineSql, statements_on_engine_tables_are_found_in_any_literal_form) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<std::string> tables;
  };
  const Case cases[] = {
      {"plain", R"cpp(db.query("SELECT COUNT(*) FROM tracks");)cpp", {"tracks"}},
      {"adjacent literals over lines and a comment",
       "auto s = db.prepare(\"SELECT a.id FROM stable_ids s \"\n    // the album\n    \"JOIN albums a ON a.id = "
       "s.row_id\");",
       {"albums"}},
      {"concatenated around code", R"cpp(const std::string sql = "SELECT " + columns + " FROM artists ar";)cpp",
       {"artists"}},
      {"raw string", "db.exec(R\"sql(\nUPDATE OR IGNORE files\nSET status = 'missing')sql\");", {"files"}},
      {"trigger", R"cpp(db.exec("CREATE TRIGGER t AFTER INSERT ON tracks BEGIN SELECT 1; END");)cpp", {"tracks"}},
      {"comma join", R"cpp(db.query("SELECT 1 FROM stable_ids s, genres g WHERE g.id = s.row_id");)cpp",
       {"genres"}},
      {"DDL", R"cpp(db.exec("DROP TABLE IF EXISTS scan_jobs");)cpp", {"scan_jobs"}},
      {"insert or replace", R"cpp(db.execute("INSERT OR REPLACE INTO genres(name) VALUES (?1)", name);)cpp",
       {"genres"}},
      {"quoted name and full-text table", R"cpp(db.query("SELECT rowid FROM \"tracks_fts\" WHERE x MATCH ?1");)cpp",
       {"tracks_fts"}},
      {"pragma", R"cpp(db.query("PRAGMA table_info(albums)");)cpp", {"albums"}},
      {"after a digit separator and a quote character",
       "const int n = 1'000; const char q = '\"'; db.query(\"DELETE FROM tracks WHERE id > ?1\", n);",
       {"tracks"}},
      {"own tables only", R"cpp(db.query("SELECT row_id FROM stable_ids WHERE entity_type = ?1", e);)cpp", {}},
      {"sql in a comment", "// SELECT * FROM tracks\nint x = 0;", {}},
      {"sql in a block comment", "/* \"DELETE FROM albums\" */ db.exec(\"DELETE FROM catalog_changes\");", {}},
      {"words in a log line", R"cpp(log("update from tracks failed: {}", e);)cpp", {}},
      {"a table name inside a quoted SQL text", R"cpp(db.query("SELECT 'FROM albums' FROM legacy_id_map");)cpp", {}},
      {"an escaped quote does not end the literal",
       R"cpp(db.query("SELECT \"x;\" FROM tracks"); db.query("SELECT 1 FROM legacy_id_map");)cpp", {"tracks"}},
      {"separate statements do not join", R"cpp(f("SELECT 1"); g(" FROM albums");)cpp", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tables_of(engine_tables_in(c.source, kSomeEngineTables)), c.tables) << c.name;
  }
}

TEST(EngineSql, a_finding_names_the_line_its_statement_starts_on) {
  const auto found = engine_tables_in("int a;\n\nauto s =\n  \"SELECT 1 \"\n  \"FROM albums\";\n", kSomeEngineTables);
  EXPECT_EQ(found, (std::vector<Finding>{{4, "albums"}}));
}

TEST(EngineSql, engine_tables_are_read_from_the_migrations) {
  const char* migrations = R"cpp(
  sql("001", R"(
CREATE TABLE IF NOT EXISTS folders (id INTEGER PRIMARY KEY);
CREATE INDEX IF NOT EXISTS idx_folders ON folders(id);
)" + fts_table_and_triggers("albums", "title", "IF NOT EXISTS "));
  sql("002", "CREATE TABLE scan_runs_new (id INTEGER);\nALTER TABLE scan_runs_new RENAME TO scan_runs;");
  sql("003", "CREATE VIRTUAL TABLE words USING fts5(w);");
)cpp";
  EXPECT_EQ(tables_created_by(migrations),
            (std::set<std::string, std::less<>>{"albums_fts", "folders", "scan_runs", "scan_runs_new", "words"}));

  const auto real = engine_tables();
  for (const char* table : {"tracks", "albums", "artists", "files", "folders", "scan_jobs", "scan_skips",
                            "library_meta", "tracks_fts", "schema_migrations"}) {
    EXPECT_TRUE(real.contains(table)) << table;
  }
  for (const char* own : {"stable_ids", "stable_id_aliases", "legacy_id_map", "catalog_changes",
                          "local_library_health", "file_index", "schema_version"}) {
    EXPECT_FALSE(real.contains(own)) << own << " is the connector's own table";
  }
}

TEST(EngineSql, a_planted_statement_is_named_by_file_and_table) {
  const fs::path root = fs::path(::testing::TempDir()) / "engine_sql_tree";
  fs::remove_all(root);
  fs::create_directories(root / "commands");
  std::ofstream(root / "commands/planted.cpp") << "auto n = db.query_one<int>(\n    \"SELECT COUNT(*) \"\n"
                                                   "    \"FROM tracks t JOIN files f ON f.id = t.file_id\");\n";
  std::ofstream(root / "clean.cpp") << "auto n = db.query_one<int>(\"SELECT COUNT(*) FROM stable_ids\");\n";
  std::ofstream(root / "notes.txt") << "SELECT * FROM tracks;\n";
  const auto found = engine_sql_below(root, kSomeEngineTables);
  fs::remove_all(root);
  EXPECT_EQ(found, (std::vector<std::string>{"commands/planted.cpp:2 names files", "commands/planted.cpp:2 names tracks"}));
}

TEST(EngineSql, the_connector_holds_no_sql_on_the_engine_tables) {
  const auto engine = engine_tables();
  ASSERT_GT(engine.size(), 10u) << "no tables read from " << kEngineDb;
  for (const auto& line : engine_sql_below(kCoreSources, engine)) {
    ADD_FAILURE() << "connector-core/src/" << line << ": SQL on the engine's tables goes through corvane-local";
  }
}

}  // namespace
}  // namespace corvane::engine_sql
