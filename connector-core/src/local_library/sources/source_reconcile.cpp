#include "local_library/sources/source_reconcile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/http_client.hpp"
#include "common/random.hpp"
#include "local_library/folder_scanner/audio_files.hpp"
#include "local_library/folder_scanner/folder_walk.hpp"
#include "local_library/folder_scanner/library_index.hpp"
#include "local_library/sources/source_health.hpp"
#include "logging/logging.hpp"
#include "net/backend_origin.hpp"
#include "net/http_status.hpp"
#include "state/auth_token.hpp"

namespace corvane::local_library::source_reconcile {
namespace {

constexpr std::string_view kTarget = "local_library::source_reconcile";
constexpr std::size_t kMinimumTokenBytes = 4;
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

}  // namespace

Result<std::vector<std::string>> audio_file_keys_under(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const auto failed = [](const fs::path& where, const std::error_code& error) {
    return Error("walk task failed: " + where.string() + ": " + error.message());
  };
  std::vector<std::string> keys;
  struct stat root {};
  if (::stat(folder.c_str(), &root) != 0) return failed(folder, std::error_code(errno, std::generic_category()));
  // The folders being walked, outermost first: a link back to one of them is a loop and is
  // not entered again.
  std::vector<std::pair<dev_t, ino_t>> open_folders = {{root.st_dev, root.st_ino}};
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::follow_directory_symlink |
                                                   fs::directory_options::skip_permission_denied,
                                      error);
  if (error) return failed(folder, error);
  fs::path at = folder;
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    at = it->path();
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0) {
      if (folder_scanner::is_nothing_to_list(errno)) continue;
      return failed(at, std::error_code(errno, std::generic_category()));
    }
    if (S_ISDIR(info.st_mode)) {
      open_folders.resize(static_cast<std::size_t>(it.depth()) + 1);
      const std::pair<dev_t, ino_t> id{info.st_dev, info.st_ino};
      if (std::find(open_folders.begin(), open_folders.end(), id) != open_folders.end()) {
        it.disable_recursion_pending();
      } else {
        open_folders.push_back(id);
      }
      continue;
    }
    if (S_ISREG(info.st_mode) && folder_scanner::is_audio_file(at)) {
      keys.push_back(library_index::normalize_path(at.native()));
    }
  }
  // What the walk would have listed after its first error is unknown.
  if (error) return failed(at, error);
  return keys;
}

std::string request_body(std::string_view source_id, std::string_view scan_id, const std::vector<std::string>& paths) {
  nlohmann::ordered_json body;
  body["scan_completed_successfully"] = true;
  body["scan_id"] = scan_id;
  body["scanned_file_paths"] = paths;
  body["source_id"] = source_id;
  body["triggered_by"] = "manual";
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<nlohmann::json> reconcile_source_manual(const std::shared_ptr<permissions::WarnedFolders>& warned_folders,
                                               std::string_view source_id, const std::string& source_path,
                                               const std::function<void(const nlohmann::json&)>& emit,
                                               const Options& options) {
  if (!source_health::scan_time_access_check(warned_folders, source_path, options.access_limit)) {
    return Error("Source is not accessible — check that the drive is connected");
  }
  const auto token = tunnel::load_auth_token();
  if (!token || token->size() < kMinimumTokenBytes) return Error("Not authenticated — please sign in first");
  auto walked = audio_file_keys_under(source_path);
  if (!walked) return std::move(walked).error();
  const std::vector<std::string> paths = std::move(*walked);
  CORVANE_LOG_INFO(kTarget, "[reconcile] posting {} file(s) for source {}", paths.size(), source_id);

  HttpRequest request;
  request.method = HttpMethod::post;
  request.url = (options.origin.empty() ? backend_origin::api_origin() : options.origin) + std::string(kEndpointPath);
  request.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
  request.body = request_body(source_id, random::uuid_v4_text(), paths);
  request.total_timeout = options.request_limit;
  request.max_response_bytes = kMaxAnswerBytes;
  auto answer = HttpClient().send(std::move(request));
  if (!answer) return Error("API call failed: " + answer.error().message);
  if (!answer->is_success()) {
    return Error("API returned " + std::to_string(answer->status) + " " +
                 std::string(http_status::reason_phrase(answer->status)) + ": " + answer->body);
  }
  nlohmann::json verdict;
  try {
    verdict = nlohmann::json::parse(answer->body);
  } catch (const nlohmann::json::exception& error) {
    return Error(std::string("Failed to parse response: ") + error.what());
  }
  if (emit) emit(verdict);
  return verdict;
}

}  // namespace corvane::local_library::source_reconcile
