#pragma once
// Album rows left by older versions as fragments of one album: rows sharing an album directory
// and a title normal form but carrying different identity keys. The catalogue migration that
// repairs them folds each group into one keeper with the same merge as the user's album edit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "corvane-local/db/migrate.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::scanner::identity_fragments {

// ---- the album-edit merge the repair shares ----

// An absent field means "keep".
struct AlbumEditFields {
  std::optional<std::string> title;
  std::optional<std::int64_t> year;
  std::optional<std::int64_t> album_artist_id;
};

struct AlbumRowSnapshot {
  std::int64_t id = 0;
  std::string title;
  std::optional<std::int64_t> album_artist_id;
  std::optional<std::int64_t> year;
  bool user_edited = false;
  std::optional<std::string> identity_key;
  std::int64_t track_count = 0;
  std::optional<std::int64_t> artwork_id;
};

struct FragmentMergeOutcome {
  std::vector<std::int64_t> merged;
  std::int64_t keeper_album_id = 0;
  std::uint32_t tracks_repointed = 0;
};

Result<std::optional<AlbumRowSnapshot>> load_album_snapshot(sqlite::Database& db,
                                                            std::int64_t album_id);
// Untouched fields come from the best user-edited member, else from the first member.
AlbumEditFields winning_fields_from_members(const std::vector<AlbumRowSnapshot>& members,
                                            const AlbumEditFields& edit);
Status apply_fields_to_album(sqlite::Database& db, std::int64_t album_id,
                             const AlbumEditFields& fields, std::string_view now);
Result<std::string> recompute_album_identity_key(sqlite::Database& db, std::int64_t album_id,
                                                 std::string_view now);
Result<FragmentMergeOutcome> merge_fragment_members(sqlite::Database& db,
                                                    const std::vector<std::int64_t>& album_ids,
                                                    const AlbumEditFields& fields,
                                                    std::string_view now);

// ---- the fragment repair ----

struct Placement {
  std::int64_t album_id = 0;
  std::string album_title;
  std::string file_path;
};

// (album directory key, title normal form of the album title)
struct FragmentBucketKey {
  std::string directory_key;
  std::string norm_title;
  auto operator<=>(const FragmentBucketKey&) const = default;
};

using FragmentGroup = std::vector<std::int64_t>;
using FragmentRepairReport = db::migrate::FragmentRepairReport;

Result<std::vector<Placement>> track_placements(sqlite::Database& db);
// Groups come in bucket order, their ids ascending.
Result<std::vector<FragmentGroup>> fragment_groups_from_placements(
    sqlite::Database& db, const std::vector<Placement>& placements);
Result<std::uint32_t> count_identity_fragment_groups(sqlite::Database& db);
Result<FragmentRepairReport> repair_identity_fragments(sqlite::Database& db, std::string_view now);

// The fragment half of the migration repairs; the other two forward to their passes.
class FragmentCatalogRepairs final : public db::migrate::CatalogRepairs {
 public:
  Result<std::uint32_t> repair_va_misfiled_albums(sqlite::Database& db) override;
  Status refresh_album_media_class_identity_keys(sqlite::Database& db,
                                                 std::string_view now) override;
  Result<std::uint32_t> count_identity_fragment_groups(sqlite::Database& db) override;
  Result<FragmentRepairReport> repair_identity_fragments(sqlite::Database& db,
                                                         std::string_view now) override;
};

}  // namespace corvane::local::scanner::identity_fragments
