#pragma once
// The folders whose scan start last found nothing to recover: no present file without a track,
// staged tags or an open tag read, and no failed tag read waiting to be queued again. Kept in
// library_meta as ",id,id,". The catalogue's triggers delete it in the same transaction as any
// write that could strand a file or fail a tag read, so a folder it names has nothing to find.

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}
namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scanner::recovery_mark {

inline constexpr std::string_view kKey = "read_tags_recovery_clear";

// True when every folder of the list is named (false for an empty list).
Result<bool> folders_clear(sqlite::Database& db, const std::vector<std::int64_t>& folder_ids);

// Adds the folder to the mark, creating it when a write has deleted it.
Status note_folder_clear(sqlite::Database& db, std::int64_t folder_id);

Status forget(sqlite::Database& db);

// After a scan's own writes: marks each folder that the next scan start would find nothing to
// recover in, so that start skips its sweep. A folder already named is left as it is.
Status note_folders_with_nothing_to_recover(const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids);

}  // namespace corvane::local::scanner::recovery_mark
