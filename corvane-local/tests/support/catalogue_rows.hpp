#pragma once
// Every row of every catalogue table, one line each, sorted within its table: the form in which
// two catalogues are compared row for row. Row ids become the keys of the rows they name (a
// file's path, an album's title and identity), values equal to the column's default, times and
// the claiming worker are left out, and paths are relative to the music folder (`root`) and the
// data folder (`data_dir`, written "$DATA"). `tables_left_out` are not read at all, and of a
// table named in `rows_kept` only the rows its condition holds for. With `ids_as_stored`, row ids
// and the ids rows name stay as stored: two catalogues then match only when every id does too.
// With `times_as_set`, a time is shown as set rather than left out: whether it is there (a skip
// resolved, a file scanned, a run finished) is stored state, when it was is not.

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::testing {

inline std::vector<std::string> catalogue_rows(sqlite::Database& reader, const std::filesystem::path& root,
                                               const std::filesystem::path& data_dir,
                                               const std::set<std::string>& tables_left_out = {},
                                               const std::map<std::string, std::string>& rows_kept = {},
                                               bool ids_as_stored = false, bool times_as_set = false) {
  auto keys_of = [&](const std::string& sql_text) {
    std::map<std::string, std::string> keys;
    auto statement = reader.prepare(sql_text);
    EXPECT_TRUE(statement.ok()) << sql_text;
    while (statement.ok() && statement->step().value_or(false)) {
      keys[statement->get_text(0)] = statement->get_text(1);
    }
    return keys;
  };
  std::map<std::string, std::map<std::string, std::string>> key_of = {
      {"folder", keys_of("SELECT id, path FROM folders")},
      {"file", keys_of("SELECT id, absolute_path FROM files")},
      {"track", keys_of("SELECT t.id, f.absolute_path FROM tracks t JOIN files f ON f.id = t.file_id")},
      {"album", keys_of("SELECT id, title || ' [' || IFNULL(identity_key, '') || ']' FROM albums")},
      {"artist", keys_of("SELECT id, name FROM artists")},
      {"artwork", keys_of("SELECT id, source || ' ' || mime_type || ' ' || IFNULL(width, '') || 'x' || "
                          "IFNULL(height, '') FROM artwork")},
      {"genre", keys_of("SELECT id, name FROM genres")},
      {"scan_run", keys_of("SELECT id, ROW_NUMBER() OVER (ORDER BY id) FROM scan_runs")},
  };
  const std::map<std::string, std::string> references = {
      {"folder_id", "folder"}, {"file_id", "file"},     {"track_id", "track"},
      {"album_id", "album"},   {"artist_id", "artist"}, {"album_artist_id", "artist"},
      {"artwork_id", "artwork"}, {"genre_id", "genre"}, {"scan_run_id", "scan_run"},
  };
  auto key = [&](const std::string& kind, const std::string& id) {
    const auto found = key_of[kind].find(id);
    return found == key_of[kind].end() ? "<no " + kind + " " + id + ">" : found->second;
  };
  auto relative = [&](std::string text) {
    for (const auto& [from, to] : {std::pair{root.string() + "/", std::string()}, std::pair{root.string(), std::string(".")},
                                   std::pair{data_dir.string(), std::string("$DATA")}}) {
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  };
  std::vector<std::string> tables;
  {
    auto statement = reader.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "AND name NOT LIKE '%_fts%' AND name NOT IN ('schema_migrations', 'library_meta') ORDER BY name");
    while (statement.ok() && statement->step().value_or(false)) {
      if (!tables_left_out.contains(statement->get_text(0))) tables.push_back(statement->get_text(0));
    }
  }
  std::vector<std::string> lines;
  for (const auto& table : tables) {
    std::map<std::string, std::string> defaults;
    {
      auto info = reader.prepare("SELECT name, dflt_value FROM pragma_table_info(?1)");
      EXPECT_TRUE(info.ok() && info->bind_all(table).ok());
      while (info.ok() && info->step().value_or(false)) {
        if (info->is_null(1)) continue;
        std::string value = info->get_text(1);
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
        defaults[info->get_text(0)] = value;
      }
    }
    const auto condition = rows_kept.find(table);
    auto statement =
        reader.prepare("SELECT * FROM " + table + (condition == rows_kept.end() ? "" : " WHERE " + condition->second));
    EXPECT_TRUE(statement.ok()) << table;
    if (!statement.ok()) continue;
    const std::size_t first = lines.size();
    while (statement->step().value_or(false)) {
      std::string line = table + ":";
      for (int c = 0; c < statement->column_count(); ++c) {
        const std::string name = statement->column_name(c);
        if (statement->is_null(c) || name == "worker_id") continue;
        if (name.ends_with("_at") && name != "modified_at") {
          if (times_as_set) line += " " + name + "=<set>";
          continue;
        }
        std::string value = statement->get_text(c);
        if (ids_as_stored && (name == "id" || references.contains(name))) {
          line += " " + name + "=" + value;
          continue;
        }
        if (name == "id") {
          if (table != "scan_runs") continue;
          value = key("scan_run", value);
        } else if (auto ref = references.find(name); ref != references.end()) {
          value = key(ref->second, value);
        } else if (auto found = defaults.find(name); found != defaults.end() && found->second == value) {
          continue;
        }
        // Enrichment jobs name their album or artist by row id.
        for (const std::string kind : {"album", "artist"}) {
          const std::string prefix = "enrich:" + kind + ":";
          if (!ids_as_stored && name == "file_path" && value.starts_with(prefix)) value = prefix + key(kind, value.substr(prefix.size()));
        }
        line += " " + name + "=" + relative(value);
      }
      lines.push_back(std::move(line));
    }
    std::sort(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
  }
  return lines;
}

// The rows of `before` that `after` lacks ("-"), then the rows `after` gained ("+").
inline std::vector<std::string> row_changes(const std::vector<std::string>& before,
                                            const std::vector<std::string>& after) {
  std::vector<std::string> out;
  std::multiset<std::string> old_rows(before.begin(), before.end()), new_rows(after.begin(), after.end());
  for (const auto& row : before) {
    if (auto found = new_rows.find(row); found != new_rows.end()) {
      new_rows.erase(found);
    } else {
      out.push_back("- " + row);
    }
  }
  for (const auto& row : after) {
    if (auto found = old_rows.find(row); found != old_rows.end()) {
      old_rows.erase(found);
    } else {
      out.push_back("+ " + row);
    }
  }
  return out;
}

}  // namespace corvane::local::testing
