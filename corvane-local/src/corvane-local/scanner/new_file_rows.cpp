#include "corvane-local/scanner/new_file_rows.hpp"

#include <string>
#include <unordered_map>

#include "corvane-local/paths.hpp"

namespace corvane::local::scanner::new_file_rows {
namespace {

// "(?1, ?b, ?b+1, ...)" rows for `rows` files of `per_row` parameters each after the shared ?1
// and ?2; `row` writes one row given its first parameter's number.
template <typename Row>
std::string values_rows(std::size_t rows, int per_row, const Row& row) {
  std::string text;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r != 0) text += ", ";
    text += row(3 + static_cast<int>(r) * per_row);
  }
  return text;
}

std::string parameter(int number) { return "?" + std::to_string(number); }

}  // namespace

Result<std::vector<std::int64_t>> insert_file_rows(sqlite::Database& db, std::int64_t folder_id,
                                                   const std::vector<const FilePrep*>& files,
                                                   std::string_view now) {
  if (files.empty()) return std::vector<std::int64_t>();
  constexpr int kPerRow = 7;
  const std::string sql =
      "INSERT INTO files(folder_id, absolute_path, path_key, relative_path, file_name, extension, "
      "size_bytes, modified_at, status, last_scanned_at, created_at, updated_at) VALUES " +
      values_rows(files.size(), kPerRow,
                  [](int first) {
                    std::string row = "(?1";
                    for (int p = first; p < first + kPerRow; ++p) row += ", " + parameter(p);
                    return row + ", 'present', ?2, ?2, ?2)";
                  }) +
      " RETURNING id, absolute_path";
  auto statement = db.prepare(sql);
  if (!statement) return std::move(statement).error();
  Status bound = statement->bind(1, folder_id);
  if (bound) bound = statement->bind(2, now);
  std::vector<std::string> keys;
  keys.reserve(files.size());
  for (std::size_t i = 0; i < files.size() && bound; ++i) {
    const FilePrep& prep = *files[i];
    const int first = 3 + static_cast<int>(i) * kPerRow;
    keys.push_back(paths::canonical_path_key(prep.absolute_path));
    bound = statement->bind(first, prep.absolute_path);
    if (bound) bound = statement->bind(first + 1, keys.back());
    if (bound) bound = statement->bind(first + 2, prep.relative_path);
    if (bound) bound = statement->bind(first + 3, prep.file_name);
    if (bound) bound = statement->bind(first + 4, prep.extension);
    if (bound) bound = statement->bind(first + 5, prep.size_bytes);
    if (bound) bound = statement->bind(first + 6, prep.modified_at);
  }
  if (!bound) return std::move(bound).error();
  // The returned rows are matched to the files by path (unique in the catalogue), whatever order
  // they come in.
  std::unordered_map<std::string_view, std::size_t> index_of;
  index_of.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) index_of.emplace(files[i]->absolute_path, i);
  std::vector<std::int64_t> ids(files.size(), 0);
  std::size_t returned = 0;
  for (;;) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) break;
    const auto found = index_of.find(statement->get_text_view(1));
    if (found == index_of.end()) return Error("inserted file row matches no walked file");
    ids[found->second] = statement->get_int64(0);
    ++returned;
  }
  if (returned != files.size()) return Error("inserted file rows do not match the walked files");
  return ids;
}

}  // namespace corvane::local::scanner::new_file_rows
