#pragma once
// The cover work that follows a scan: once the scan has answered, the art-completion
// invalidation and the thumbnail backfill. The hooks tie the backfill to the scan and writer
// state; the fast local-art pass (run once per scan, after the materialisation sweep, see
// scan_materialize.hpp) asks them itself.

#include <cstdint>

namespace corvane::local_library::scan_art_follow_ups {

// A library scan runs in this process (started by the scan command, or a scan session).
bool library_scan_running();
// Installs the scan, writer-pressure and quiet-open answers the thumbnail backfill asks for.
void install_hooks();
// After a successful scan: art completion is invalidated when files changed, the scan counts
// as catalogue work and the thumbnail backfill is started.
void after_successful_scan(std::uint32_t files_new_or_changed);

}  // namespace corvane::local_library::scan_art_follow_ups
