#include "remote/tunnel_client_records.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <sstream>
#include <string_view>
#include <thread>

#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "logging/logging.hpp"
#include "service_control/daemon.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::tunnel {
namespace {

constexpr std::string_view kRecordsTarget = "corvane_connector_core::tunnel";

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "<start ticks> <uid> <owner pid>" on the first line, the executable on the second.
std::optional<TunnelClientRecord> parse_record(std::uint32_t pid, std::string_view text) {
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  std::istringstream fields{std::string(text.substr(0, line_end))};
  std::string start_text, uid_text, owner_text;
  if (!(fields >> start_text >> uid_text >> owner_text)) return std::nullopt;
  const auto start = parse_number<std::uint64_t>(start_text);
  const auto uid = parse_number<uid_t>(uid_text);
  const auto owner = parse_number<std::uint32_t>(owner_text);
  const std::string_view executable = ascii::trim(text.substr(line_end + 1));
  if (!start || !uid || !owner || executable.empty()) return std::nullopt;
  return TunnelClientRecord{pid, *start, *uid, *owner, std::filesystem::path(executable)};
}

}  // namespace

std::filesystem::path tunnel_client_records_dir() { return auth::app_support_dir() / "tunnel_clients"; }

std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
  auto stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold spaces and ")": fields are counted after the last.
  const std::size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(name_end + 1));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  return parse_number<std::uint64_t>(field);
}

std::optional<TunnelClientRecord> describe_started_client(std::uint32_t pid) {
  const auto start = process_start_ticks(pid);
  const auto uid = daemon::process_uid(pid);
  const auto executable = daemon::process_executable(pid);
  if (!start || !uid || !executable) return std::nullopt;
  return TunnelClientRecord{pid, *start, *uid, static_cast<std::uint32_t>(::getpid()), *executable};
}

Status save_tunnel_client_record(const TunnelClientRecord& record) {
  const auto dir = tunnel_client_records_dir();
  if (auto made = fs::create_private_dirs(dir); !made) return made;
  const std::string text = std::to_string(record.start_ticks) + " " + std::to_string(record.uid) + " " +
                           std::to_string(record.owner_pid) + "\n" + record.executable.string() + "\n";
  return fs::write_file_atomic(dir / std::to_string(record.pid), text, fs::FileMode::Private);
}

void remove_tunnel_client_record(std::uint32_t pid) {
  std::error_code ignored;
  std::filesystem::remove(tunnel_client_records_dir() / std::to_string(pid), ignored);
}

std::vector<TunnelClientRecord> read_tunnel_client_records() {
  std::vector<TunnelClientRecord> records;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(tunnel_client_records_dir(), error)) {
    const auto pid = parse_number<std::uint32_t>(entry.path().filename().string());
    if (!pid || *pid == 0) continue;
    auto text = fs::read_file(entry.path(), 8192);
    if (!text) continue;
    if (auto record = parse_record(*pid, *text)) records.push_back(std::move(*record));
  }
  return records;
}

bool process_matches_record(const TunnelClientRecord& record) {
  if (record.pid == 0 || record.uid != ::getuid()) return false;
  return process_start_ticks(record.pid) == record.start_ticks && daemon::process_uid(record.pid) == record.uid &&
         daemon::process_executable(record.pid) == record.executable;
}

void kill_stale_cloudflared() {
  const auto service_pid = daemon::read_lockfile_pid();
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  int killed = 0;
  for (const TunnelClientRecord& record : read_tunnel_client_records()) {
    if (record.pid == own_pid) continue;
    if (!process_matches_record(record)) {
      remove_tunnel_client_record(record.pid);
      continue;
    }
    if (service_pid && record.owner_pid == *service_pid && record.owner_pid != own_pid &&
        daemon::is_corvane_service_pid(*service_pid)) {
      CORVANE_LOG_DEBUG(kRecordsTarget, "[Tunnel] skipping cloudflared pid={} (owned by daemon pid={})", record.pid,
                        *service_pid);
      continue;
    }
    ::kill(static_cast<pid_t>(record.pid), SIGTERM);
    remove_tunnel_client_record(record.pid);
    ++killed;
  }
  if (killed > 0) {
    CORVANE_LOG_INFO(kRecordsTarget, "[Tunnel] killed {} stale cloudflared process(es)", killed);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  } else {
    CORVANE_LOG_DEBUG(kRecordsTarget, "[Tunnel] no stale cloudflared processes to kill");
  }
}

}  // namespace corvane::tunnel
