#pragma once
// The one stable-id format of the catalogue: "local:" + entity type + ":" + the first 16
// lower-case hex digits of the SHA-1 of the entity's normalised identity fields. The write
// side, the read side and the engine's ingest share these functions (the engine owns them).

#include "corvane-local/identity/stable_ids.hpp"

namespace corvane::local_library::commands {

inline constexpr std::string_view kEntityAlbum = "album";
inline constexpr std::string_view kEntityTrack = "track";
inline constexpr std::string_view kEntityArtist = "artist";

// NFKC, full lower-casing, white space collapsed to single spaces, one leading "the " dropped.
using local::stable_ids::normalize_for_fingerprint;
// SHA-1 of the text as given (no normalisation), first 16 lower-case hex digits.
using local::stable_ids::fingerprint_hex;
using local::stable_ids::fingerprint_artist;
// Album artist name, album title, year (absent: empty text), then "dsd" for a DSD album only.
using local::stable_ids::fingerprint_album;
// Album component used unchanged ("unknown" without an album), disc and track numbers (absent
// as "0"), title.
using local::stable_ids::fingerprint_track;
using local::stable_ids::make_stable_id;

}  // namespace corvane::local_library::commands
