#include "corvane-local/scanner/new_file_rows.hpp"

#include <string>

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
      "INSERT INTO files(id, folder_id, absolute_path, path_key, relative_path, file_name, extension, "
      "size_bytes, modified_at, status, last_scanned_at, created_at, updated_at)",
      "(?, ?, ?, ?, ?, ?, ?, ?, ?, 'present', ?, ?, ?)", 12, "");
  auto ids = tags::next_row_ids(db, "files", files.size());
  if (!ids) return std::move(ids).error();
  auto written = blocks.write(db, files.size(), [&](sqlite::Statement& statement, int first, std::size_t index) {
    const FilePrep& prep = *files[index];
    return tags::bind_values(statement, first, (*ids)[index], folder_id, prep.absolute_path,
                             paths::canonical_path_key(prep.absolute_path), prep.relative_path, prep.file_name,
                             prep.extension, prep.size_bytes, prep.modified_at, now, now, now);
  });
  if (!written) return std::move(written).error();
  return ids;
}

}  // namespace corvane::local::scanner::new_file_rows
