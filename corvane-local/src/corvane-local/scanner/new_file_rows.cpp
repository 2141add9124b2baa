#include "corvane-local/scanner/new_file_rows.hpp"

#include <string>
#include <unordered_map>

#include "corvane-local/paths.hpp"
#include "corvane-local/scanner/tags/row_blocks.hpp"

namespace corvane::local::scanner::new_file_rows {

Result<std::vector<std::int64_t>> insert_file_rows(sqlite::Database& db, std::int64_t folder_id,
                                                   const std::vector<const FilePrep*>& files,
                                                   std::string_view now) {
  if (files.empty()) return std::vector<std::int64_t>();
  // A few texts of fixed size, compiled once per connection: a text for every batch size was
  // compiled each time, in a time that grows with the square of its parameters.
  static const tags::RowBlocks blocks(
      "INSERT INTO files(folder_id, absolute_path, path_key, relative_path, file_name, extension, "
      "size_bytes, modified_at, status, last_scanned_at, created_at, updated_at)",
      "(?, ?, ?, ?, ?, ?, ?, ?, 'present', ?, ?, ?)", 11, "RETURNING id, absolute_path");
  // The returned rows are matched to the files by path (unique in the catalogue), whatever order
  // they come in.
  std::unordered_map<std::string_view, std::size_t> index_of;
  index_of.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) index_of.emplace(files[i]->absolute_path, i);
  std::vector<std::int64_t> ids(files.size(), 0);
  std::size_t returned = 0;
  bool unmatched = false;
  auto written = blocks.write(
      db, files.size(),
      [&](sqlite::Statement& statement, int first, std::size_t index) {
        const FilePrep& prep = *files[index];
        return tags::bind_values(statement, first, folder_id, prep.absolute_path,
                                 paths::canonical_path_key(prep.absolute_path), prep.relative_path, prep.file_name,
                                 prep.extension, prep.size_bytes, prep.modified_at, now, now, now);
      },
      [&](const sqlite::Statement& statement) {
        const auto found = index_of.find(statement.get_text_view(1));
        if (found == index_of.end()) {
          unmatched = true;
          return;
        }
        ids[found->second] = statement.get_int64(0);
        ++returned;
      });
  if (!written) return std::move(written).error();
  if (unmatched) return Error("inserted file row matches no walked file");
  if (returned != files.size()) return Error("inserted file rows do not match the walked files");
  return ids;
}

}  // namespace corvane::local::scanner::new_file_rows
