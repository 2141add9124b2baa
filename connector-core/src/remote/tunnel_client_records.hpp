#pragma once
// The tunnel clients this user's programs started, one record file per client in
// "tunnel_clients" of the data directory (folder 0700, files 0600). A record names the
// client's pid, its start time, its executable and uid, and the program that started it; the
// stale sweep ends only a process that still matches its record in all four, so a reused pid or
// another user's client is never touched.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace corvane::tunnel {

struct TunnelClientRecord {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;  // field 22 of /proc/PID/stat
  uid_t uid = 0;
  std::uint32_t owner_pid = 0;  // the program whose tunnel loop started the client
  std::filesystem::path executable;
  bool operator==(const TunnelClientRecord&) const = default;
};

std::filesystem::path tunnel_client_records_dir();

// The start time of a process in clock ticks after boot, from /proc/PID/stat.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid);

// The record of `pid`, a client this process has just started, read from /proc.
std::optional<TunnelClientRecord> describe_started_client(std::uint32_t pid);

Status save_tunnel_client_record(const TunnelClientRecord& record);
void remove_tunnel_client_record(std::uint32_t pid);
std::vector<TunnelClientRecord> read_tunnel_client_records();

// Whether the live process `record.pid` is still the client the record describes.
bool process_matches_record(const TunnelClientRecord& record);

// The stale sweep: sends SIGTERM to every recorded client that still matches its record,
// except those started by the background service named in the service lock file while it
// runs; drops every other record. After ending any, pauses 500 ms.
void kill_stale_cloudflared();

}  // namespace corvane::tunnel
