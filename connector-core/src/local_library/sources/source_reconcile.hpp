#pragma once
// The manual reconcile of one source: the audio files found under its folder are posted to
// the backend, which answers with its verdict on what it holds for that source.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::permissions {
struct WarnedFolders;
}

namespace corvane::local_library::source_reconcile {

inline constexpr std::string_view kResultEvent = "library://reconcile-result";
inline constexpr std::string_view kEndpointPath = "/api/library/scan/reconcile";

struct Options {
  std::string origin;  // the backend's API origin; empty: the configured one
  std::chrono::milliseconds access_limit{std::chrono::seconds(5)};
  std::chrono::milliseconds request_limit{std::chrono::seconds(60)};
};

// The index keys of the audio files under `folder`, in walk order; links are followed, and
// entries gone or denied and link loops are passed over. Any other error ends the walk and is
// its answer: a short list would read as files deleted.
Result<std::vector<std::string>> audio_file_keys_under(const std::filesystem::path& folder);

// The request body; members in wire order.
std::string request_body(std::string_view source_id, std::string_view scan_id, const std::vector<std::string>& paths);

// Checks the folder (warning through `warned_folders`) and the token, walks the folder, posts
// the list and answers the backend's JSON, which `emit` also receives.
Result<nlohmann::json> reconcile_source_manual(const std::shared_ptr<permissions::WarnedFolders>& warned_folders,
                                               std::string_view source_id, const std::string& source_path,
                                               const std::function<void(const nlohmann::json&)>& emit,
                                               const Options& options = {});

}  // namespace corvane::local_library::source_reconcile
