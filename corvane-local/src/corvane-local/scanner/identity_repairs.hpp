#pragma once
// The album repairs that catalogue migrations run ("014_repair_va_misfiled_albums" and
// "015_album_media_class_identity"), on the migration's single connection. Identity fragment
// repairs are handed to `fragments` when one is given.

#include "corvane-local/db/migrate.hpp"

namespace corvane::local::scanner {

class IdentityCatalogRepairs final : public db::migrate::CatalogRepairs {
 public:
  explicit IdentityCatalogRepairs(db::migrate::CatalogRepairs* fragments = nullptr)
      : fragments_(fragments) {}

  Result<std::uint32_t> repair_va_misfiled_albums(sqlite::Database& db) override;
  Status refresh_album_media_class_identity_keys(sqlite::Database& db,
                                                 std::string_view now) override;
  Result<std::uint32_t> count_identity_fragment_groups(sqlite::Database& db) override;
  Result<db::migrate::FragmentRepairReport> repair_identity_fragments(sqlite::Database& db,
                                                                     std::string_view now) override;

 private:
  db::migrate::CatalogRepairs* fragments_;
};


}  // namespace corvane::local::scanner
