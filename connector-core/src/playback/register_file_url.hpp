#pragma once
// A local audio file chosen in the web view as a signed stream URL on the loopback address of
// the local stream proxy, for the web view's own player: probed (waking a sleeping share),
// canonicalised and confined to the library by the playback jail.

#include <string_view>

#include "common/result.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::playback {

inline constexpr std::string_view kOutsideLibraryError = "Access denied: file is outside configured library directories";

// Blocking: the probe may wait for a share to wake. A file outside the library folders passes
// when the catalogue of `library` lists it.
Result<std::string> register_file_url(app_state_lock::AppStateLock& state, local_core_adapter::LocalCoreHandle& library,
                                      std::string_view file_path);

}  // namespace corvane::playback
