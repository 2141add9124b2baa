#pragma once
// What a first fill of an empty catalogue does unlike later materialisation: it goes without the
// browse indexes and with a larger write cache while it lasts, and it may fold compilations as
// it writes (see `CompilationFold`) when its files allow it. Shared by the sweep that fills from
// staged rows and by a first walk that writes its files with their tags (see WalkIngest).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scanner/tags/persist_track.hpp"
#include "corvane-local/scanner/tags/track_tags.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scanner::tags {

// The browse indexes a first fill of an empty catalogue goes without, built again when the
// batches end on any way out (and at the next open, should the process die first). A first fill
// also gives the write connection a larger page cache while it lasts: its batches of
// `kFirstFillBatchRows` dirty more index pages than the usual cache holds, and SQLite writes the
// overflow to the log before the commit, to be written again by it.
// `own_tracks`: the tracks a first fill begun early wrote (see `FirstFillCarry`); the fill goes on
// while the catalogue holds only those.
class BrowseIndexesLeftOut {
 public:
  BrowseIndexesLeftOut(const LocalLibrary& library, std::int64_t own_tracks);
  ~BrowseIndexesLeftOut();
  BrowseIndexesLeftOut(const BrowseIndexesLeftOut&) = delete;
  BrowseIndexesLeftOut& operator=(const BrowseIndexesLeftOut&) = delete;

  // The batches' size: larger while an empty catalogue is filled.
  std::int64_t batch_rows() const;
  bool first_fill() const { return first_fill_; }
  Status restore();

 private:
  void put_back_cache(sqlite::Database& db);
  const LocalLibrary& library_;
  bool left_out_ = false;
  bool first_fill_ = false;
  // The write connection's own cache size, put back when the fill ends.
  std::optional<std::int64_t> cache_size_;
};

// Whether one file leaves a first fill free to fold compilations (see `FoldSurvey`); `folders`
// gets its album folder's token, by hash (two folders of one hash only cost the fold), and the
// hash is answered when it allows the fold.
std::optional<std::size_t> file_allows_fold(const Result<TrackTags>& tags, const std::string& absolute_path,
                                            std::unordered_set<std::size_t>& folders);

// Whether a first fill may fold compilations as it writes, from its files in their order: none
// is marked a compilation or names Various Artists or three artists (its folder's album would be
// filed under Various Artists), and no two share an album folder (every album then has one
// track); with that, the titles whose files the merge would fold whole. A fill begun early
// starts from the album folders it wrote.
class FoldSurvey {
 public:
  explicit FoldSurvey(std::unordered_set<std::size_t> album_folders = {});
  // False once a file forbids the fold, and from then on.
  bool note(const Result<TrackTags>& tags, const std::string& absolute_path);
  bool allows() const { return allows_; }
  // The fold to write with: `start` (what a fill begun early noted), folding, with the families
  // every noted file of which the merge would fold.
  CompilationFold fold(CompilationFold start) const;

 private:
  // What a title's files would give the merge, had each its own album: the album artists and
  // performers (by name, up to two and three), and whether every file names the title alike.
  struct Family {
    std::string title;
    bool one_title = true;
    std::uint32_t files = 0;
    std::vector<std::string> album_artists;
    std::vector<std::string> performers;
    void note(const TrackTags& tags);
    bool splits() const { return one_title && album_artists.size() >= 2 && performers.size() >= 3; }
  };

  bool allows_ = true;
  // Files without an album title take one from their path as they are written: their families
  // are then left to be found as the fill goes.
  bool titled_ = true;
  std::unordered_set<std::size_t> folders_;
  std::map<std::string, Family, std::less<>> families_;
};

// A catalogue the fold may fill: its albums are the `albums_written` a fill begun early wrote,
// and it has no artwork, nor any walk-time cover waiting for its album.
Result<bool> catalogue_bare_for_fold(sqlite::Database& reader, std::int64_t albums_written);

}  // namespace corvane::local::scanner::tags
