#include "corvane-local/scanner/tags/first_fill.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>

#include "common/tracing.hpp"
#include "corvane-local/db/browse_indexes.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/identity/identity.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scanner/compilations.hpp"
#include "corvane-local/scanner/tags/materialize.hpp"
#include "corvane-local/scanner/tags/normalize.hpp"

namespace corvane::local::scanner::tags {
namespace {

constexpr std::string_view kFirstFillTarget = "corvane_local::scan";
constexpr auto kBrowseIndexRestoreWait = std::chrono::seconds(60);
constexpr std::string_view kFirstFillCache = "PRAGMA cache_size = -16384";

void add_up_to(std::vector<std::string>& names, std::string name, std::size_t most) {
  if (names.size() < most && std::find(names.begin(), names.end(), name) == names.end()) {
    names.push_back(std::move(name));
  }
}

}  // namespace

BrowseIndexesLeftOut::BrowseIndexesLeftOut(const LocalLibrary& library, std::int64_t own_tracks) : library_(library) {
  if (library.is_read_only()) return;
  auto writer = library.try_connection_for_at(kMaterializeWriteWait);
  if (!writer) return;
  auto dropped = db::browse_indexes::drop_for_first_fill(writer->db(), own_tracks);
  if (!dropped) {
    tracing::emit(tracing::Level::Warn, kFirstFillTarget, "browse indexes kept for the first fill",
                  {{"error", dropped.error().message}});
  }
  left_out_ = dropped.value_or(false);
  first_fill_ = left_out_;
  if (left_out_) {
    auto kept = writer->db().query_one<std::int64_t>("PRAGMA cache_size");
    if (kept && writer->db().exec(kFirstFillCache)) cache_size_ = *kept;
    return;
  }
  // A fill into a catalogue that has tracks builds any a failed restore left missing.
  if (auto restored = db::browse_indexes::restore(writer->db()); !restored) {
    tracing::emit(tracing::Level::Warn, kFirstFillTarget, "browse index restore failed",
                  {{"error", restored.error().message}});
  }
}

BrowseIndexesLeftOut::~BrowseIndexesLeftOut() {
  if (left_out_) {
    if (auto restored = restore(); !restored) {
      tracing::emit(tracing::Level::Warn, kFirstFillTarget, "browse indexes left for the next open",
                    {{"error", restored.error().message}});
    }
  }
  if (!cache_size_) return;
  if (auto writer = library_.try_connection_for_at(kMaterializeWriteWait)) put_back_cache(writer->db());
}

std::int64_t BrowseIndexesLeftOut::batch_rows() const {
  return first_fill_ ? kFirstFillBatchRows : kMaterializeBatchRows;
}

Status BrowseIndexesLeftOut::restore() {
  if (!left_out_) return {};
  auto writer = library_.try_connection_for_at(kBrowseIndexRestoreWait);
  if (!writer) return errors::write_mutex_busy();
  // The batches' cache goes before the indexes are built: each is sorted in memory on top of
  // it, and built from its table read in order, which a large cache does not speed.
  put_back_cache(writer->db());
  (void)::malloc_trim(0);
  if (auto restored = db::browse_indexes::restore(writer->db()); !restored) return restored;
  left_out_ = false;
  return {};
}

void BrowseIndexesLeftOut::put_back_cache(sqlite::Database& db) {
  if (!cache_size_) return;
  (void)db.exec("PRAGMA cache_size = " + std::to_string(*cache_size_));
  cache_size_.reset();
}

std::optional<std::size_t> file_allows_fold(const Result<TrackTags>& tags, const std::string& absolute_path,
                                            std::unordered_set<std::size_t>& folders) {
  if (!tags || tags->is_compilation) return std::nullopt;
  if (tags->album_artist && compilations::is_various_artists(*tags->album_artist)) return std::nullopt;
  for (const auto& artist : tags->artists) {
    if (compilations::is_various_artists(artist)) return std::nullopt;
  }
  if (tags->artists.size() >= 3 || normalize_people(tags->artists).size() >= 3) return std::nullopt;
  const std::size_t folder = std::hash<std::string>{}(identity::album_folder_identity_token(absolute_path));
  if (!folders.insert(folder).second) return std::nullopt;
  return folder;
}

void FoldSurvey::Family::note(const TrackTags& tags) {
  ++files;
  if (title.empty()) {
    title = *tags.album;
  } else if (title != *tags.album) {
    one_title = false;
  }
  const auto album_artist =
      clean(std::string_view(compilations::resolve_album_artist_name(false, tags.album_artist, tags.artists)));
  add_up_to(album_artists, album_artist.value_or(std::string()), 2);
  for (const auto& name : normalize_people(tags.artists)) {
    add_up_to(performers, clean(std::string_view(name)).value_or(std::string()), 3);
  }
}

FoldSurvey::FoldSurvey(std::unordered_set<std::size_t> album_folders) : folders_(std::move(album_folders)) {}

bool FoldSurvey::note(const Result<TrackTags>& tags, const std::string& absolute_path) {
  if (!allows_) return false;
  if (!file_allows_fold(tags, absolute_path, folders_)) {
    allows_ = false;
    families_.clear();
    return false;
  }
  if (!titled_) return true;
  if (!tags->album) {
    titled_ = false;
    families_.clear();
    return true;
  }
  families_[identity::compilation_merge_cluster_key(*tags->album)].note(*tags);
  return true;
}

CompilationFold FoldSurvey::fold(CompilationFold start) const {
  start.folding = true;
  if (!titled_) return start;
  for (const auto& [key, family] : families_) {
    if (family.splits() && !start.families.contains(key)) start.splits.emplace(key, family.files);
  }
  return start;
}

Result<bool> catalogue_bare_for_fold(sqlite::Database& reader, std::int64_t albums_written) {
  return reader.query_one<bool>(
      "SELECT (SELECT COUNT(*) FROM albums) = ?1 AND NOT EXISTS(SELECT 1 FROM artwork) "
      "AND NOT EXISTS(SELECT 1 FROM walk_file_artwork)",
      albums_written);
}

}  // namespace corvane::local::scanner::tags
