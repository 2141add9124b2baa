#pragma once
// Decoded tags staged as one JSON document per file until their folder is materialised.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scanner/tags/track_tags.hpp"

namespace corvane::local::scanner::tags {

// The compact JSON form: all 32 keys in record order; unset values and non-finite gains null.
Result<std::string> encode_staged_tags(const TrackTags& tags);
// Keys in any order, unknown keys ignored; the three lists and three flags must be present.
Result<TrackTags> decode_staged_tags(std::string_view json_text);
// The same read through the general JSON reader alone, without the quick path for the
// encoder's own form; both give the same tags and errors.
Result<TrackTags> decode_staged_tags_generally(std::string_view json_text);

// Writes or replaces the file's staged row inside the caller's transaction.
Status stage_tags_in_transaction(sqlite::Database& db, std::int64_t file_id, std::int64_t folder_id,
                                 TrackTags tags);
// The same with the tags already in their staged form (encode_staged_tags), so that a caller
// holding the write connection need not encode under it.
Status stage_encoded_tags_in_transaction(sqlite::Database& db, std::int64_t file_id, std::int64_t folder_id,
                                         std::string_view tags_json);
// The same inside a transaction of its own.
Status stage_decoded_tags_on_connection(sqlite::Database& db, std::int64_t file_id, std::int64_t folder_id,
                                        TrackTags tags);

}  // namespace corvane::local::scanner::tags
