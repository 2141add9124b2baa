#include "local_library/sources/source_wake.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/child_process.hpp"
#include "common/fs.hpp"
#include "ipc/events.hpp"
#include "local_library/engine_handle/library_listener.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/sources/sources.hpp"
#include "logging/logging.hpp"

namespace corvane::source_health::source_wake {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::source_health";

std::string percent_encode_share(std::string_view share) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : share) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
  return out;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

class GioRemounter final : public ShareRemounter {
 public:
  std::string mount_point(const ShareAddress& share) const override {
    std::string runtime_dir;
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && dir[0] == '/') {
      runtime_dir = dir;
    } else {
      runtime_dir = "/run/user/" + std::to_string(::getuid());
    }
    return runtime_dir + "/gvfs/smb-share:server=" + lower_ascii(share.server) + ",share=" + lower_ascii(share.share);
  }
  Result<bool> mount(const ShareAddress& share, std::string_view method, std::chrono::milliseconds limit) override {
    if (!child_process::command_available("gio")) return fail("remount not available");
    const std::string user = method == "guest" ? "guest@" : "";
    const std::string url = "smb://" + user + share.server + "/" + percent_encode_share(share.share);
    auto outcome = child_process::run({"gio", "mount", "--", url}, limit);
    if (!outcome) return outcome.error();
    if (outcome->timed_out) {
      CORVANE_LOG_WARN(kTarget, "[SourceHealth] mount command for {} killed after {} ms", url, limit.count());
    }
    return outcome->succeeded();
  }
};

std::string share_text(const std::string& server, const std::string& share) { return "smb://" + server + "/" + share; }

bool valid_share(const std::string& server, const std::string& share) {
  return network_volume::is_valid_server_name(server) && network_volume::is_valid_share_name(share);
}

// Whole components: a source at /media/me/Music holds /media/me/Music/a.flac only.
bool path_has_prefix(std::string_view path, std::string_view prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.empty() || !path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/' || prefix == "/";
}

std::optional<std::string> ipv4_of(const std::string& host) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, host.c_str(), &parsed) == 1) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof(text));
  ::freeaddrinfo(found);
  return std::string(text);
}

}  // namespace

std::shared_ptr<NasWakeGate> nas_wake_gate_for(ShareWakeGates& gates, const std::string& share_key) {
  return gates.gate_for(share_key);
}

Result<MacBytes> parse_mac_bytes(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 6) return fail("invalid MAC: " + std::string(text));
  MacBytes bytes{};
  for (std::size_t i = 0; i < 6; ++i) {
    std::string_view digits = parts[i];
    if (digits.empty()) return fail("invalid MAC byte: cannot parse integer from empty string");
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return fail("invalid MAC byte: invalid digit found in string");
    unsigned value = 0;
    for (const char c : digits) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return fail("invalid MAC byte: invalid digit found in string");
      value = value * 16 + static_cast<unsigned>(digit);
      if (value > 255) return fail("invalid MAC byte: number too large to fit in target type");
    }
    bytes[i] = static_cast<std::uint8_t>(value);
  }
  return bytes;
}

std::array<std::uint8_t, 102> magic_packet(const MacBytes& mac) {
  std::array<std::uint8_t, 102> packet{};
  for (std::size_t i = 0; i < 6; ++i) packet[i] = 0xff;
  for (std::size_t repeat = 0; repeat < 16; ++repeat) {
    for (std::size_t i = 0; i < 6; ++i) packet[6 + repeat * 6 + i] = mac[i];
  }
  return packet;
}

Status send_wake_on_lan(const MacBytes& mac, const std::vector<WakeTarget>& targets) {
  const auto packet = magic_packet(mac);
  for (const WakeTarget& target : targets) {
    fs::UniqueFd socket_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_fd.valid()) return fail(std::string("WoL bind: ") + std::strerror(errno));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
      return fail(std::string("WoL bind: ") + std::strerror(errno));
    }
    const int on = 1;
    if (::setsockopt(socket_fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
      return fail(std::string("WoL broadcast: ") + std::strerror(errno));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(target.port);
    if (::inet_pton(AF_INET, target.address.c_str(), &to.sin_addr) != 1) {
      return fail("WoL send: no addresses to send data to");
    }
    const ssize_t sent =
        ::sendto(socket_fd.get(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (sent != static_cast<ssize_t>(packet.size())) {
      return fail(std::string("WoL send: ") + (sent < 0 ? std::strerror(errno) : "short write"));
    }
  }
  return {};
}

std::optional<std::string> smb_mac_for_server_share(const std::string& server, const std::string& share) {
  auto list = sources::read_sources_json();
  if (!list) return std::nullopt;
  for (const sources::LibrarySource& source : *list) {
    if (source.smb_server == server && source.smb_share == share) return source.smb_mac;
  }
  return std::nullopt;
}

Status persist_smb_mac(const std::string& source_id, const std::string& mac) {
  return sources::update_sources_json("persist_smb_mac", sources::SourcesWriteIntent::Normal,
                                      [&](std::vector<sources::LibrarySource>& list) -> Result<bool> {
                                        for (sources::LibrarySource& source : list) {
                                          if (source.id != source_id) continue;
                                          if (source.smb_mac == mac) return false;
                                          source.smb_mac = mac;
                                          return true;
                                        }
                                        return false;
                                      });
}

std::optional<std::string> mac_token_from_text(std::string_view text) {
  std::istringstream words{std::string(text)};
  std::string token;
  while (words >> token) {
    const auto colons = std::count(token.begin(), token.end(), ':');
    const auto dashes = std::count(token.begin(), token.end(), '-');
    if (colons != 5 && dashes != 5) continue;
    std::string normal = token;
    std::replace(normal.begin(), normal.end(), '-', ':');
    if (normal.size() != 17) continue;
    return lower_ascii(normal);
  }
  return std::nullopt;
}

std::optional<std::string> mac_from_neighbour_table(std::string_view table, std::string_view ip) {
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, flags, mac;
    if (!(fields >> address >> type >> flags >> mac) || address != ip) continue;
    // Flags 0x0: the entry is incomplete (the host never answered).
    if (flags == "0x0" || mac == "00:00:00:00:00:00") return std::nullopt;
    return mac_token_from_text(mac);
  }
  return std::nullopt;
}

bool ping_host(const std::string& host) {
  if (!network_volume::is_valid_server_name(host)) return false;
  auto outcome = child_process::run({"ping", "-c", "1", "-W", "1", "--", host}, std::chrono::seconds(3));
  return outcome && outcome->succeeded();
}

void maybe_learn_and_persist_smb_mac(const MonitoredSource& source) {
  if (!source.smb_server || !network_volume::is_valid_server_name(*source.smb_server)) return;
  if (auto list = sources::read_sources_json()) {
    for (const sources::LibrarySource& stored : *list) {
      if (stored.id == source.id) {
        if (stored.smb_mac) return;
        break;
      }
    }
  }
  (void)ping_host(*source.smb_server);
  const auto ip = ipv4_of(*source.smb_server);
  if (!ip) return;
  // The calling thread's own namespace: /proc/net follows the process's first thread.
  std::ifstream file("/proc/thread-self/net/arp");
  if (!file) return;
  const std::string table((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto mac = mac_from_neighbour_table(table, *ip);
  if (!mac) return;
  if (Status stored = persist_smb_mac(source.id, *mac); !stored) {
    CORVANE_LOG_WARN(kTarget, "[SourceHealth] failed to persist smb_mac for {}: {}", source.label, stored.error().message);
    return;
  }
  CORVANE_LOG_INFO(kTarget, "[SourceHealth] learned smb_mac {} for source {} ({})", *mac, source.label, *source.smb_server);
}

std::optional<ShareAddress> resolve_smb_target_for_file(std::string_view file_path,
                                                        const std::vector<MonitoredSource>& sources) {
  for (const MonitoredSource& source : sources) {
    if (!path_has_prefix(file_path, source.path)) continue;
    if (source.smb_server && source.smb_share) return ShareAddress{*source.smb_server, *source.smb_share};
    if (auto mount_point = extract_mount_point(source.path)) {
      if (auto share = resolve_smb_server_from_mount(*mount_point)) return share;
    }
  }
  const auto mount_point = extract_mount_point(file_path);
  if (!mount_point) return std::nullopt;
  if (auto share = resolve_smb_server_from_mount(*mount_point)) return share;
  const std::string volume = mount_point->substr(mount_point->rfind('/') + 1);
  if (!volume.empty()) {
    CORVANE_LOG_DEBUG(kTarget, "[SourceHealth] network path {} has share {} but no smb_server in sources", file_path, volume);
  }
  return std::nullopt;
}

void emit_nas_wake_progress(local_core_adapter::LocalCoreHandle& core, bool active, const std::string& server,
                            const std::string& share) {
  const std::shared_ptr<events::EventSink> sink = core.library_areas.wake_progress();
  if (!sink) return;
  nlohmann::json payload = nlohmann::json::object();
  payload["active"] = active;
  payload["message"] = active ? "Waking your music drive…" : "";
  payload["server"] = server;
  payload["share"] = share;
  sink->emit("corvane://nas-wake-progress", payload.dump());
}

std::shared_ptr<ShareRemounter> gio_remounter() { return std::make_shared<GioRemounter>(); }

Status attempt_single_mount(local_core_adapter::LocalCoreHandle& core, const std::string& server,
                            const std::string& share, const WakeOptions& options) {
  if (!valid_share(server, share)) return fail("Could not remount " + server + ":" + share + ": invalid share name");
  const std::shared_ptr<ShareRemounter> remounter = options.remounter ? options.remounter : gio_remounter();
  const ShareAddress address{server, share};
  const std::string mount_point = remounter->mount_point(address);
  for (const std::string_view method : {std::string_view("keychain"), std::string_view("guest")}) {
    const std::string url = method == "guest" ? "//guest@" + server + "/" + share : "//" + server + "/" + share;
    CORVANE_LOG_INFO(kTarget, "[SourceHealth] remount attempt ({}): {} → {}", method, url, mount_point);
    auto mounted = remounter->mount(address, method, options.mount_command_limit);
    if (!mounted) return mounted.error();
    if (!*mounted) continue;
    for (int check = 0; check < options.verify_checks; ++check) {
      std::this_thread::sleep_for(options.verify_pause);
      if (bounded_access_check(core.warned_folders, mount_point, options.access_check_limit).outcome ==
          AccessOutcome::Readable) {
        CORVANE_LOG_INFO(kTarget, "[SourceHealth] remount verified ({}) — {} accessible", method, mount_point);
        return {};
      }
    }
  }
  return fail("Could not remount " + server + ":" + share);
}

Status attempt_wake_remount_with_retry(local_core_adapter::LocalCoreHandle& core, const std::string& server,
                                       const std::string& share, const WakeOptions& options) {
  if (!valid_share(server, share)) return fail("Could not remount " + server + ":" + share + ": invalid share name");
  if (auto mac_text = smb_mac_for_server_share(server, share)) {
    auto mac = parse_mac_bytes(*mac_text);
    Status sent = mac ? send_wake_on_lan(*mac) : Status(mac.error());
    if (sent) {
      CORVANE_LOG_INFO(kTarget, "[SourceHealth] WoL magic packet sent for {} mac={}", share_text(server, share), *mac_text);
      std::this_thread::sleep_for(options.settle_after_packet);
    } else {
      CORVANE_LOG_DEBUG(kTarget, "[SourceHealth] WoL for {} mac={} failed (non-fatal): {}", share_text(server, share),
                        *mac_text, sent.error().message);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + options.remount_budget;
  emit_nas_wake_progress(core, true, server, share);
  Status result;
  for (int attempt = 1;; ++attempt) {
    CORVANE_LOG_INFO(kTarget, "[SourceHealth] NAS wake remount attempt {} for {}", attempt, share_text(server, share));
    if (attempt_single_mount(core, server, share, options)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      const auto budget = std::chrono::duration_cast<std::chrono::seconds>(options.remount_budget).count();
      result = fail("Could not remount " + server + ":" + share + " after " + std::to_string(attempt) +
                    " attempts over " + std::to_string(budget) + "s");
      break;
    }
    std::this_thread::sleep_for(options.pause_between_attempts);
  }
  emit_nas_wake_progress(core, false, server, share);
  return result;
}

Status wake_share_under_gate(local_core_adapter::LocalCoreHandle& core, const std::string& server,
                             const std::string& share, const WakeOptions& options) {
  if (!valid_share(server, share)) return fail("Could not remount " + server + ":" + share + ": invalid share name");
  const auto gate = nas_wake_gate_for(core.share_wake_gates, server + "/" + share);
  auto claim = NasWakeGate::try_claim(gate);
  if (!claim) {
    CORVANE_LOG_INFO(kTarget, "[SourceHealth] NAS wake already in flight for {} — waiting", share_text(server, share));
    gate->wait_idle();
    return {};
  }
  return attempt_wake_remount_with_retry(core, server, share, options);
}

bool attempt_play_time_remount_for_file(local_core_adapter::LocalCoreHandle& core, std::string_view file_path,
                                        const WakeOptions& options) {
  if (!is_network_mount(file_path)) return false;
  const auto target = resolve_smb_target_for_file(file_path, monitored_sources_from_disk());
  if (!target) {
    CORVANE_LOG_WARN(kTarget, "[SourceHealth] play-time remount skipped — no smb_server for {}", file_path);
    return false;
  }
  if (!valid_share(target->server, target->share)) {
    CORVANE_LOG_WARN(kTarget, "[SourceHealth] play-time remount skipped — invalid share name for {}", file_path);
    return false;
  }
  const std::string check_path = extract_mount_point(file_path).value_or(std::string(file_path));
  const auto readable = [&] {
    return bounded_access_check(core.warned_folders, check_path, options.access_check_limit).outcome ==
           AccessOutcome::Readable;
  };
  const auto gate = nas_wake_gate_for(core.share_wake_gates, target->server + "/" + target->share);
  auto claim = NasWakeGate::try_claim(gate);
  if (!claim) {
    CORVANE_LOG_INFO(kTarget, "[SourceHealth] NAS wake already in flight for {} — waiting",
                     share_text(target->server, target->share));
    gate->wait_idle();
    return readable();
  }
  CORVANE_LOG_INFO(kTarget, "[SourceHealth] play-time remount for {} ({})", file_path,
                   share_text(target->server, target->share));
  Status woke = attempt_wake_remount_with_retry(core, target->server, target->share, options);
  if (!woke) {
    CORVANE_LOG_WARN(kTarget, "[SourceHealth] play-time remount failed: {}", woke.error().message);
    return false;
  }
  if (!readable()) {
    CORVANE_LOG_WARN(kTarget, "[SourceHealth] play-time remount reported OK but {} still inaccessible", check_path);
    return false;
  }
  (void)sources::refresh_source_mount_status();
  CORVANE_LOG_INFO(kTarget, "[SourceHealth] play-time remount succeeded for {}", share_text(target->server, target->share));
  return true;
}

}  // namespace corvane::source_health::source_wake
