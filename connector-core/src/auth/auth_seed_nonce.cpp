#include "auth/auth_seed_nonce.hpp"

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kSeedTarget = "corvane_connector_core::auth";
// The record is two short values; anything larger is not ours.
constexpr std::size_t kSeedPendingMaxBytes = 4 * 1024;

struct SeedPendingRecord {
  std::string nonce;
  std::uint64_t issued_at_unix = 0;
};

std::optional<SeedPendingRecord> read_seed_pending_record() {
  auto text = fs::read_file(auth_seed_pending_path(), kSeedPendingMaxBytes);
  if (!text) return std::nullopt;
  auto parsed = json::parse_strict(*text, kSeedPendingMaxBytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto nonce = parsed->find("nonce");
  const auto issued = parsed->find("issued_at_unix");
  if (nonce == parsed->end() || !nonce->is_string()) return std::nullopt;
  if (issued == parsed->end() || !issued->is_number_unsigned()) return std::nullopt;
  return SeedPendingRecord{nonce->get<std::string>(), issued->get<std::uint64_t>()};
}

void write_seed_pending_record(const SeedPendingRecord& record) {
  if (!fs::create_private_dirs(app_support_dir())) return;
  nlohmann::ordered_json value;
  value["nonce"] = record.nonce;
  value["issued_at_unix"] = record.issued_at_unix;
  (void)fs::write_file_atomic(auth_seed_pending_path(), value.dump(), fs::FileMode::Shared);
}

void remove_seed_pending_file() {
  std::error_code ignored;
  std::filesystem::remove(auth_seed_pending_path(), ignored);
}

// Unix seconds of a moment `elapsed` ago; 0 when the wall clock gives no usable time.
std::uint64_t unix_seconds_ago(const time::Clock& clock, time::SteadyTime::duration elapsed) {
  const std::int64_t seconds = time::unix_seconds(clock.now_system() - elapsed);
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

std::filesystem::path auth_seed_pending_path() { return app_support_dir() / "auth.seed.pending"; }

std::string issue_auth_seed_nonce(PendingSeedNonce& pending, const time::Clock& clock) {
  restore_auth_seed_nonce_from_disk_if_needed(pending, clock);
  std::string nonce = random::uuid_v4_text();
  const time::SteadyTime issued_at = clock.now_steady();
  *pending.pending.lock() = PendingSeedNonce::Pending{nonce, issued_at};
  write_seed_pending_record({nonce, unix_seconds_ago(clock, clock.now_steady() - issued_at)});
  CORVANE_LOG_INFO(kSeedTarget, "[Auth:lifecycle] issued auth seed nonce");
  return nonce;
}

Status seed_nonce_matches(std::string_view pending, time::SteadyTime issued_at, std::string_view given,
                          time::SteadyTime now) {
  if (given != pending) return fail(std::string(kInvalidSeedNonceError));
  if (now - issued_at > kAuthSeedNonceLifetime) return fail(std::string(kExpiredSeedNonceError));
  return {};
}

Status peek_auth_seed_nonce(PendingSeedNonce& pending, std::string_view nonce, const time::Clock& clock) {
  restore_auth_seed_nonce_from_disk_if_needed(pending, clock);
  auto held = pending.pending.lock();
  if (!held->has_value()) return fail(std::string(kNoActiveSeedFlowError));
  return seed_nonce_matches((*held)->nonce, (*held)->issued_at, nonce, clock.now_steady());
}

Status consume_auth_seed_nonce(PendingSeedNonce& pending, std::string_view nonce, const time::Clock& clock) {
  restore_auth_seed_nonce_from_disk_if_needed(pending, clock);
  std::optional<PendingSeedNonce::Pending> taken;
  {
    auto held = pending.pending.lock();
    taken = std::exchange(*held, std::nullopt);
    if (!taken) return fail(std::string(kNoActiveSeedFlowError));
    if (auto matched = seed_nonce_matches(taken->nonce, taken->issued_at, nonce, clock.now_steady()); !matched) {
      *held = std::move(taken);
      return matched;
    }
  }
  remove_seed_pending_file();
  return {};
}

void restore_auth_seed_nonce_from_disk_if_needed(PendingSeedNonce& pending, const time::Clock& clock) {
  if (pending.pending.lock()->has_value()) return;
  const auto record = read_seed_pending_record();
  if (!record) return;
  const std::int64_t now_unix = time::unix_seconds(clock.now_system());
  const std::int64_t issued_unix = static_cast<std::int64_t>(record->issued_at_unix);
  // No usable wall clock, or a time in the future: counted as issued just now.
  const std::int64_t age = (now_unix <= 0 || issued_unix > now_unix) ? 0 : now_unix - issued_unix;
  if (age > kAuthSeedNonceLifetime.count()) {
    remove_seed_pending_file();
    return;
  }
  {
    auto held = pending.pending.lock();
    // A nonce issued while the file was read wins.
    if (held->has_value()) return;
    *held = PendingSeedNonce::Pending{record->nonce, clock.now_steady() - std::chrono::seconds(age)};
  }
  CORVANE_LOG_INFO(kSeedTarget, "[Auth:lifecycle] restored auth seed nonce from disk");
}

void forget_auth_seed_nonce_in_memory(PendingSeedNonce& pending) { *pending.pending.lock() = std::nullopt; }

}  // namespace corvane::auth
