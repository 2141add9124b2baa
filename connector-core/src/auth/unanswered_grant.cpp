#include "auth/unanswered_grant.hpp"

#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::auth {
namespace {

constexpr std::uintmax_t kMarkerMaxBytes = 4 * 1024;

}  // namespace

std::filesystem::path unanswered_grant_path() { return app_support_dir() / "auth.refresh.pending"; }

void note_grant_sent(std::string_view fp) {
  const auto sent_at = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const nlohmann::json marker{{"fp", std::string(fp)}, {"sent_at", sent_at}};
  if (!fs::create_private_dirs(app_support_dir())) return;
  (void)fs::write_file_atomic(unanswered_grant_path(), marker.dump(), fs::FileMode::Private);
}

std::optional<std::string> unanswered_grant_fp() {
  auto text = fs::read_file(unanswered_grant_path(), kMarkerMaxBytes);
  if (!text) return std::nullopt;
  auto parsed = json::parse_strict(*text, kMarkerMaxBytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto fp = parsed->find("fp");
  if (fp == parsed->end() || !fp->is_string() || fp->get_ref<const std::string&>().empty()) return std::nullopt;
  return fp->get<std::string>();
}

void clear_unanswered_grant() {
  std::error_code ignored;
  std::filesystem::remove(unanswered_grant_path(), ignored);
}

}  // namespace corvane::auth
