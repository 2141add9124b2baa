#pragma once
// Writes one prepared file into the catalogue inside a materialisation batch's transaction:
// its album and album artist, the track row, the artist and genre links, the file's presence,
// the album's counts, artwork follow-up, enrichment and stable ids.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "corvane-local/identity/identity.hpp"
#include "corvane-local/identity/stable_ids.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scanner/tags/track_tags.hpp"

namespace corvane::local::scanner {
struct ScanSession;
}

namespace corvane::local::scanner::tags {

inline constexpr std::string_view kUnknownAlbumTitle = "Unknown Album";
inline constexpr std::string_view kUntitledTrackTitle = "Untitled";

// The compilation merge after a scan folds the albums one compilation got under several album
// artists into the oldest of them. While a first fill writes a library of singles (one audio file
// a folder, so one track an album, nothing filed under Various Artists, no artwork anywhere), that
// outcome is known as each file is written: once a title's family holds two albums of different
// artists and three performers between its files, the merge will keep the oldest album and fold
// every later one into it. Such a file's track goes straight into that album and the album it
// would have made is never written; it still takes the id it would have had (the ids after it
// stay as they were) and its queued jobs, so the rows the merge leaves, ids included, are the
// same. A family every staged file of which the merge would fold (`splits`, known before the
// fill writes) gets only its first album: every later file folds into it, and the fill files
// that album under Various Artists as the merge would (`families_to_file`), in the transaction
// of its last batch, where the merge after the scan would have made the Various Artists artist,
// had no file made it. Each batch before it stores the families it completed and left unfiled
// (`file_folded_families_of_fill`), so that a fill that fails or stops after them does not leave
// them whole under their first artists, where no merge would find them: the last batch of the
// folder's next sweep files them. Any other family's two first albums are written, so the merge
// still finds the family and files its album under Various Artists, as it would have.
struct CompilationFold {
  // The id the next album the fill makes takes, whether it is written or folded.
  std::int64_t next_album_id = 1;
  // Off while a fill that began before every file was read only notes its albums and performers
  // (see `FirstFillCarry`): every album is then written. The fold's outcome for a file depends
  // only on whether its family has met the merge's terms, which once met stay met, so folding
  // from a later file on gives the same rows.
  bool folding = true;
  // A fill holds a family for every title it writes until it ends, so a family keeps only what
  // the merge's terms ask of it: its oldest album, how many albums were written, whether two
  // artists have them, and its performers up to the third (more do not change the outcome).
  struct Family {
    std::int64_t oldest_album = 0;
    std::int64_t albums = 0;  // written
    std::int64_t first_album_artist = 0;
    bool two_album_artists = false;
    std::uint8_t performer_count = 0;  // distinct, counted up to three
    bool filed = false;  // under Various Artists, by the fill
    std::uint32_t files = 0;  // written, each in its own album or folded
    std::array<std::int64_t, 2> first_performers{};

    bool sings(std::int64_t performer) const;
    bool operator==(const Family&) const = default;
  };
  std::map<std::string, Family, std::less<>> families;  // by the merge's cluster key of the title
  // The families, by cluster key, whose staged files have albums of two artists and three
  // performers between them: the merge would fold them whole. Only families the fill has not
  // written yet, each with the number of its staged files.
  std::map<std::string, std::uint32_t, std::less<>> splits;
  // A file the fill makes no album for folds into the family's oldest album when the merge would
  // fold it there; none when it would not.
  std::optional<std::int64_t> survivor_for(const std::string& cluster_key,
                                           const std::vector<std::int64_t>& performers) const;
  void note_album(std::int64_t album_id, const std::string& cluster_key, std::int64_t album_artist_id);
  void note_performers(const std::string& cluster_key, const std::vector<std::int64_t>& performers);
  // A file folded into the family's oldest album instead of making one under `album_artist_id`.
  void note_folded(const std::string& cluster_key, std::int64_t album_artist_id);
  // Whether the catalogue would hold albums of two artists of the family's title, had the fold
  // not folded some of them: the compilation reads of its later files then find a compilation.
  bool files_as_compilation(const std::string& cluster_key) const;
  // The families' only albums that met the merge's terms with the files folded into them and
  // are not filed yet, with their families' keys, by album id: the merge finds nothing to join
  // there, so the fill files them under Various Artists itself. Only families whose every staged
  // file is written, unless `every` (the fill's end).
  struct ToFile {
    std::int64_t album = 0;
    std::string cluster_key;
    bool operator==(const ToFile&) const = default;
  };
  std::vector<ToFile> families_to_file(bool every) const;
  void note_filed(const std::string& cluster_key);
  // The albums written, over every family.
  std::int64_t albums() const;
  // A fold that only notes (`folding` off).
  static CompilationFold noting_only();

  // What a batch notes is kept only when its transaction commits: `begin_batch` marks where the
  // fold stands, `roll_back_batch` returns it there, `keep_batch` drops the mark. Only the
  // families a batch changes are saved, as they were before its first change.
  void begin_batch();
  void keep_batch();
  void roll_back_batch();

 private:
  Family& family_to_change(const std::string& cluster_key);
  struct Mark {
    std::int64_t next_album_id = 1;
    std::vector<std::pair<std::string, std::optional<Family>>> changed;  // before the change, oldest first
  };
  std::optional<Mark> mark_;
};

// The fold a batch writes with: what the batch notes in it goes again on every way out but
// its commit (`keep`).
struct FoldOfBatch {
  explicit FoldOfBatch(CompilationFold* batch_fold) : fold(batch_fold) {
    if (fold != nullptr) fold->begin_batch();
  }
  ~FoldOfBatch() {
    if (fold != nullptr) fold->roll_back_batch();
  }
  FoldOfBatch(const FoldOfBatch&) = delete;
  FoldOfBatch& operator=(const FoldOfBatch&) = delete;
  void keep() {
    if (fold != nullptr) fold->keep_batch();
    fold = nullptr;
  }
  CompilationFold* fold;
};

// Inside the transaction of a batch of `folder_id`'s staged files, once they are written. With
// `last` (no staged rows of the folder remain): files under Various Artists, as the merge after
// the scan would, every album the fold (when given) has to file and every one an earlier fill of
// the folder stored and did not file, and forgets those stored. Otherwise stores the albums of
// the families the fold completed and has not filed, in place of any stored before.
Status file_folded_families_of_fill(sqlite::Database& db, CompilationFold* fold, std::int64_t folder_id, bool last);
// Whether a batch of `folder_id` has to call `file_folded_families_of_fill`.
Result<bool> fill_has_families_to_file(sqlite::Database& db, const CompilationFold* fold, std::int64_t folder_id);

// What one batch of files written in one transaction learns once and reuses for its later
// files, and the album refreshes it holds back until the batch ends: an album row written once
// per batch instead of twice per file (every write of a row also rewrites its full-text entry).
// Only facts the batch's own writes cannot change are reused.
class MaterializeBatch {
 public:
  // Writes the held-back album refreshes; call once, after the batch's last file.
  Status finish(sqlite::Database& db);

  // The refresh an album row gets at the end of the batch: the metadata of its files (a value a
  // file lacks keeps the one before, as each file's refresh would) and its latest counts.
  struct AlbumRefresh {
    bool metadata = false;
    std::string sort_title;
    std::optional<std::int64_t> year;
    std::optional<std::string> date, release_date, musicbrainz_release_id, musicbrainz_release_group_id;
    std::optional<double> replaygain_album_gain, replaygain_album_peak;
    bool counts = false;
    std::int64_t track_count = 0;
    std::optional<std::int64_t> disc_count;
  };

  std::map<std::string, std::int64_t, std::less<>> artist_ids;
  std::map<std::string, std::int64_t, std::less<>> genre_ids;
  std::map<std::int64_t, bool> album_user_edited;
  std::set<std::int64_t> artists_enrichment_checked, albums_enrichment_checked;
  std::set<std::int64_t> albums_with_open_artwork_job;
  // Whether an album had no artwork when the batch last read it; forgotten whenever the walk's
  // parked artwork is applied.
  std::map<std::int64_t, bool> album_lacks_artwork;
  // The album artist each album's artist links were last rebuilt with in this batch: only those
  // rebuilds write album artists, so doing it again for the same artist would change nothing.
  std::map<std::int64_t, std::int64_t> album_artist_rebuilt;
  stable_ids::PersistedTrackIds stable_ids;
  std::optional<bool> any_user_edited_album;
  std::map<std::int64_t, AlbumRefresh> album_refreshes;
  // Set while a first fill folds compilations (see `CompilationFold`): every album the batch
  // makes then takes its id from it.
  CompilationFold* fold = nullptr;
  // The scan whose walk probed the files for covers, when the batch runs in one: a file its
  // probe found without a picture gets no artwork job.
  ScanSession* walk_session = nullptr;
};

// Never commits or rolls back; the first error leaves the caller to abandon its transaction.
// The batch's album refreshes are written by `batch.finish` before the caller commits.
Status persist_tags_in_transaction(sqlite::Database& db, std::int64_t file_id, const TrackTags& tags,
                                   MaterializeBatch& batch);
// A batch of one file.
Status persist_tags_in_transaction(sqlite::Database& db, std::int64_t file_id, const TrackTags& tags);

// What a file's tags and stored path name, worked out from them alone: a batch's files are
// named by `name_file` before it takes the write connection, whose one thread the batch waits on.
struct FileNames {
  std::optional<std::string> stored_path;  // the path `album_key` was worked out from
  identity::AlbumKeyParts album_key;
  std::vector<std::string> title_variants;  // `compilation_title_variants` of the album title
  std::vector<std::string> performers, composers;  // `normalize_people` of the tags' artists and composers
};
FileNames name_file(const TrackTags& tags, std::optional<std::string> stored_path);

struct FileTags {
  std::int64_t file_id = 0;
  TrackTags tags;
  // Without them, the batch names the file itself.
  std::optional<FileNames> names;
};
// The files in their order, with the rows one call per file would give; files that have no
// track yet get theirs in a few statements.
Status persist_files_in_transaction(sqlite::Database& db, const std::vector<FileTags>& files, MaterializeBatch& batch);

}  // namespace corvane::local::scanner::tags
