#include "corvane-local/scanner/compilations.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "common/ascii.hpp"
#include "corvane-local/identity/identity.hpp"
#include "corvane-local/scanner/tags/row_blocks.hpp"
#include "lib/icu/unicode_text.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::scanner::compilations {
namespace {

std::uint32_t saturating_mul(std::uint32_t value, std::uint32_t factor) {
  const std::uint64_t product = static_cast<std::uint64_t>(value) * factor;
  return product > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(product);
}

// Counts the distinct non-NULL values the query finds for the title's variants.
Result<std::int64_t> count_for_variants(sqlite::Database& db, std::string_view sql_head,
                                        std::string_view sql_tail,
                                        const std::vector<std::string>& variants) {
  std::string sql(sql_head);
  for (std::size_t i = 0; i < variants.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += sql_tail;
  auto statement = db.prepare(sql);
  if (!statement) return std::move(statement).error();
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (auto bound = statement->bind(static_cast<int>(i + 1), variants[i]); !bound) {
      return std::move(bound).error();
    }
  }
  auto row = statement->step();
  if (!row) return std::move(row).error();
  return *row ? statement->get_int64(0) : 0;
}

}  // namespace

bool is_various_artists(std::string_view name) {
  const std::string lower = ascii::lower(icu::trim_white_space(name));
  if (lower == "va" || lower == "v/a" || lower == "v.a." || lower == "various" ||
      lower == "various artists") {
    return true;
  }
  return lower.size() >= 17 && lower.starts_with("various artists ") &&
         (lower[16] == '(' || lower[16] == '[');
}

bool is_truthy_compilation_flag(std::string_view value) {
  const std::string lower = ascii::lower(icu::trim_white_space(value));
  return lower == "1" || lower == "t" || lower == "yes" || lower == "true";
}

std::vector<std::string> compilation_title_variants(std::string_view album_title) {
  const std::string normal = identity::normalize_album_title(album_title);
  std::vector<std::string> variants{normal};
  if (!normal.empty() && !normal.starts_with("the ")) variants.push_back("the " + normal);
  return variants;
}

Result<bool> title_indicates_compilation(sqlite::Database& db, std::string_view album_title) {
  const std::vector<std::string> variants = compilation_title_variants(album_title);
  auto artists = count_for_variants(
      db, "SELECT COUNT(DISTINCT album_artist_id) FROM albums WHERE lower(trim(title)) IN (", ")",
      variants);
  if (!artists) return std::move(artists).error();
  if (*artists >= 2) return true;
  // The unary plus keeps the planner off the index of every present track: it starts from the
  // albums of that title instead.
  auto performers = count_for_variants(
      db,
      "SELECT COUNT(DISTINCT ta.artist_id) FROM track_artists ta "
      "JOIN tracks t ON t.id = ta.track_id JOIN albums a ON a.id = t.album_id "
      "WHERE ta.role = 'performer' AND +t.status = 'present' AND lower(trim(a.title)) IN (",
      ")", variants);
  if (!performers) return std::move(performers).error();
  return *performers >= 3;
}

namespace {

// The distinct non-NULL values the query gives beside each variant it is asked for.
Result<std::map<std::string, std::set<std::int64_t>, std::less<>>> values_by_variant(
    sqlite::Database& db, const tags::RowBlocks& blocks, const std::set<std::string, std::less<>>& variants) {
  const std::vector<std::string> listed(variants.begin(), variants.end());
  std::map<std::string, std::set<std::int64_t>, std::less<>> values;
  auto read = blocks.write(
      db, listed.size(),
      [&listed](sqlite::Statement& statement, int first, std::size_t index) {
        return statement.bind(first, listed[index]);
      },
      [&values](const sqlite::Statement& statement) {
        values[statement.get<std::string>(0)].insert(statement.get_int64(1));
      });
  if (!read) return std::move(read).error();
  return values;
}

std::size_t distinct_across(const std::map<std::string, std::set<std::int64_t>, std::less<>>& values,
                            const std::vector<std::string>& variants) {
  std::set<std::int64_t> seen;
  for (const auto& variant : variants) {
    if (const auto found = values.find(variant); found != values.end()) seen.insert(found->second.begin(), found->second.end());
  }
  return seen.size();
}

}  // namespace

Result<std::vector<bool>> titles_indicate_compilation(sqlite::Database& db, const std::vector<std::string>& album_titles) {
  std::vector<std::vector<std::string>> variants;
  variants.reserve(album_titles.size());
  for (const auto& title : album_titles) variants.push_back(compilation_title_variants(title));
  std::vector<const std::vector<std::string>*> listed;
  listed.reserve(variants.size());
  for (const auto& of_title : variants) listed.push_back(&of_title);
  return title_variants_indicate_compilation(db, listed);
}

Result<std::vector<bool>> title_variants_indicate_compilation(sqlite::Database& db,
                                                              const std::vector<const std::vector<std::string>*>& variants) {
  // The same reads as `title_indicates_compilation`, joined from the variants; the albums of a
  // title are found through the index of folded titles either way.
  static const tags::RowBlocks album_artists(
      "WITH v(variant) AS (", "(?)", 1,
      ") SELECT DISTINCT v.variant, a.album_artist_id FROM v JOIN albums a ON lower(trim(a.title)) = v.variant "
      "WHERE a.album_artist_id IS NOT NULL");
  static const tags::RowBlocks performers(
      "WITH v(variant) AS (", "(?)", 1,
      ") SELECT DISTINCT v.variant, ta.artist_id FROM v JOIN albums a ON lower(trim(a.title)) = v.variant "
      "JOIN tracks t ON t.album_id = a.id JOIN track_artists ta ON ta.track_id = t.id "
      "WHERE ta.role = 'performer' AND +t.status = 'present' AND ta.artist_id IS NOT NULL");
  std::set<std::string, std::less<>> all_variants;
  for (const auto* of_title : variants) all_variants.insert(of_title->begin(), of_title->end());
  auto artists = values_by_variant(db, album_artists, all_variants);
  if (!artists) return std::move(artists).error();
  std::vector<bool> decided(variants.size(), false);
  std::set<std::string, std::less<>> undecided_variants;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    decided[i] = distinct_across(*artists, *variants[i]) >= 2;
    if (!decided[i]) undecided_variants.insert(variants[i]->begin(), variants[i]->end());
  }
  if (undecided_variants.empty()) return decided;
  auto performer_ids = values_by_variant(db, performers, undecided_variants);
  if (!performer_ids) return std::move(performer_ids).error();
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (!decided[i]) decided[i] = distinct_across(*performer_ids, *variants[i]) >= 3;
  }
  return decided;
}

std::string infer_dominant_performer_name(const std::vector<std::string>& track_artists) {
  std::map<std::string, std::uint32_t> counts;
  for (const std::string& name : track_artists) {
    const std::string_view trimmed = icu::trim_white_space(name);
    if (trimmed.empty() || is_various_artists(trimmed)) continue;
    std::uint32_t& count = counts[std::string(trimmed)];
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  }
  if (counts.empty()) return std::string(kUnknownArtist);
  if (counts.size() == 1) return counts.begin()->first;
  std::vector<std::pair<std::string, std::uint32_t>> ranked(counts.begin(), counts.end());
  // The map is in ascending byte order already; a stable sort keeps it between equal counts.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  const std::uint32_t top = ranked[0].second;
  const std::uint32_t second = ranked[1].second;
  std::uint64_t total = 0;
  for (const auto& entry : ranked) total += entry.second;
  const std::uint32_t total32 = total > std::numeric_limits<std::uint32_t>::max()
                                    ? std::numeric_limits<std::uint32_t>::max()
                                    : static_cast<std::uint32_t>(total);
  const std::uint64_t twice_top = static_cast<std::uint64_t>(top) * 2;
  const std::uint32_t three_quarters_bound = saturating_mul(total32, 3) / 2;
  if (twice_top >= three_quarters_bound || top >= saturating_mul(second, 2)) {
    return ranked[0].first;
  }
  return std::string(kVariousArtists);
}

std::string resolve_album_artist_name(bool is_compilation,
                                      const std::optional<std::string>& album_artist,
                                      const std::vector<std::string>& track_artists) {
  if (album_artist) {
    if (is_various_artists(*album_artist)) return std::string(kVariousArtists);
    const std::string_view trimmed = icu::trim_white_space(*album_artist);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (is_compilation) return std::string(kVariousArtists);
  if (track_artists.empty()) return std::string(kUnknownArtist);
  return infer_dominant_performer_name(track_artists);
}

std::string artist_sort_name(std::string_view name) {
  const std::string_view trimmed = icu::trim_white_space(name);
  for (std::string_view article : {"The ", "A ", "An "}) {
    if (ascii::istarts_with(trimmed, article)) return std::string(trimmed.substr(article.size()));
  }
  return std::string(trimmed);
}

Result<std::int64_t> upsert_artist(sqlite::Database& db, std::string_view name,
                                   std::string_view now) {
  auto inserted = db.execute(
      "INSERT INTO artists(name, sort_name, created_at, updated_at) VALUES (?1, ?2, ?3, ?3) "
      "ON CONFLICT(name) DO UPDATE SET updated_at = excluded.updated_at",
      name, artist_sort_name(name), now);
  if (!inserted) return std::move(inserted).error();
  return db.query_one<std::int64_t>("SELECT id FROM artists WHERE name = ?1", name);
}

Result<std::optional<std::int64_t>> lookup_various_artists_id(sqlite::Database& db) {
  return db.query_optional<std::int64_t>("SELECT id FROM artists WHERE name = ?1 LIMIT 1",
                                         kVariousArtists);
}

}  // namespace corvane::local::scanner::compilations
