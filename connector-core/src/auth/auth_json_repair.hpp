#pragma once
// Moving a bad "auth.json" aside, and the repair that does so before every read.

#include <string_view>

#include "common/result.hpp"

namespace corvane::auth {

// Renames "auth.json" to "auth.json.quarantined-<unix seconds>" beside it (one of that name is
// replaced). Succeeds when there is no file; fails with "quarantine auth.json: ..." and leaves
// the file when the rename fails. `trigger` says why, in the log and the diagnostic event.
Status quarantine_auth_json_file(std::string_view trigger);

// Moves aside a file whose expiry value is corrupt (whatever else it holds) or whose refresh
// token is torn. An unreadable or unparsable file is reported ("read auth.json: ...",
// "parse auth.json: ...") and left in place.
Status repair_torn_auth_json_on_disk();

}  // namespace corvane::auth
