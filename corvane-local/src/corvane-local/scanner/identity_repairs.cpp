#include "corvane-local/scanner/identity_repairs.hpp"

#include "corvane-local/scanner/compilations_repair.hpp"
#include "corvane-local/scanner/dedupe.hpp"

namespace corvane::local::scanner {
namespace {

Error fragment_repair_unavailable() {
  return Error("identity fragment repair is not available in this build", "repairs_unavailable");
}

}  // namespace

Result<std::uint32_t> IdentityCatalogRepairs::repair_va_misfiled_albums(sqlite::Database& db) {
  return compilations::repair_va_misfiled_albums_scoped(db, std::nullopt);
}

Status IdentityCatalogRepairs::refresh_album_media_class_identity_keys(sqlite::Database& db,
                                                                       std::string_view now) {
  return dedupe::refresh_album_media_class_identity_keys(db, now);
}

Result<std::uint32_t> IdentityCatalogRepairs::count_identity_fragment_groups(sqlite::Database& db) {
  if (fragments_ == nullptr) return fragment_repair_unavailable();
  return fragments_->count_identity_fragment_groups(db);
}

Result<db::migrate::FragmentRepairReport> IdentityCatalogRepairs::repair_identity_fragments(
    sqlite::Database& db, std::string_view now) {
  if (fragments_ == nullptr) return fragment_repair_unavailable();
  return fragments_->repair_identity_fragments(db, now);
}

}  // namespace corvane::local::scanner
