#include "corvane-local/db/sql_util.hpp"

namespace corvane::local::sql {

std::string placeholders(std::size_t count, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += separator;
    text += '?';
  }
  return text;
}

Status bind_ids(sqlite::Statement& statement, int numbered, const std::vector<std::int64_t>& ids) {
  const int expected = numbered + static_cast<int>(ids.size());
  if (statement.parameter_count() != expected) {
    return Error("statement takes " + std::to_string(statement.parameter_count()) +
                     " parameters, " + std::to_string(expected) + " given",
                 std::string(sqlite::kParameterCountCode));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (auto s = statement.bind(numbered + 1 + static_cast<int>(i), ids[i]); !s) return s;
  }
  return {};
}

}  // namespace corvane::local::sql
