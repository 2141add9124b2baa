#pragma once
// What every connection of one listener shares: the session map, the process's role and the
// providers of the routes whose data belongs to other modules. A route whose provider is not
// installed is not in the route table.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio/byte_sink.hpp"
#include "common/background_tasks.hpp"
#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "net/lan_address.hpp"
#include "proxy/canonical_redirect.hpp"
#include "proxy/fetch_telemetry.hpp"
#include "proxy/handed_streams.hpp"
#include "proxy/network_session_watch.hpp"
#include "proxy/port_state.hpp"
#include "proxy/stream_halt.hpp"
#include "proxy/transcode_cache.hpp"
#include "proxy/upstream_stream.hpp"
#include "state/app_state.hpp"

namespace corvane::proxy {

using SessionMapHandle = std::shared_ptr<PoisonMutex<state::ProxySessionMap>>;

struct CoverBytes {
  std::string bytes;
  std::string extension;  // "jpg", "png", ...
};

struct ProxyProviders {
  // Before binding: who holds the canonical port and what to do about it; a message means the
  // proxy must not start at all (a stale copy of ours could not be ended).
  std::function<std::optional<std::string>()> plan_startup;
  // GET /instance: the identity object of this process.
  std::function<nlohmann::json()> instance_identity;
  // POST /api/register-file: this machine's id, and whether a resolved path lies inside a
  // configured library source. Both are needed for the route to exist.
  std::function<std::string()> machine_id;
  std::function<bool(const std::filesystem::path& resolved)> is_inside_library;
  // GET /cover/ and /artwork/: cover bytes by reference (thumbnail or full size), and the
  // content hash that tags a full-size cover.
  std::function<std::optional<CoverBytes>(std::string_view reference, bool thumbnail)> load_cover;
  std::function<std::optional<std::string>(std::string_view reference)> resolve_cover_hash;
  // GET /thumb/: the JPEG bytes of a 16-hex-digit thumbnail key.
  std::function<std::optional<std::string>(std::string_view key)> read_thumbnail;
  // The origin a cover reply may name in "Access-Control-Allow-Origin" for the request's
  // Origin header (the UI origins); nothing for any other. Without it covers carry no CORS.
  std::function<std::optional<std::string>(std::optional<std::string_view> request_origin)> allowed_cors_origin;
  // FLAC or AAC/MP4 file bytes in, a whole RIFF/WAVE LPCM file written to the body; blocking.
  // Without it, the proxy's own FLAC/AAC decoder does the conversion.
  std::function<Status(std::span<const std::uint8_t> compressed, audio::BodyWriter& out)> convert_to_wav;
  // POST /api/transport/invoke, the desktop application's alone: runs one transport command
  // (recording the path taken) and answers the status and the envelope as JSON text. Without
  // it the route and its pre-flight are not in the table.
  std::function<std::pair<std::uint16_t, std::string>(std::string_view command, const nlohmann::json& args)>
      invoke_transport;
  // The guard of the invoke route and of the library routes: whether a bearer token is this
  // boot's transport session token. Without it every token is refused.
  std::function<bool(std::string_view token)> session_token_valid;
  // The library routes behind that guard: retry one scan skip, retry them all, evict the
  // enrichment covers (dry run or not). Each answers its JSON value or an error text.
  std::function<Result<nlohmann::json>(std::int64_t skip_id)> retry_scan_skip;
  std::function<Result<nlohmann::json>()> retry_all_scan_skips;
  std::function<Result<nlohmann::json>(bool dry_run)> evict_enrichment_covers;
  // The catalogue API under "/api/": whether the catalogue file is there, and the reads its
  // routes answer with (each its JSON value or an error text). Blocking. A read without its
  // provider answers as a failed read.
  std::function<bool()> catalog_ready;
  std::function<Result<nlohmann::json>()> catalog_stats;
  std::function<Result<nlohmann::json>(std::string_view album_id)> catalog_album;
  std::function<Result<nlohmann::json>(std::uint32_t limit, std::uint32_t offset)> catalog_albums;
  std::function<Result<nlohmann::json>()> catalog_labels;
  std::function<Result<nlohmann::json>()> catalog_composers;
  std::function<Result<nlohmann::json>(std::uint32_t limit, std::uint32_t offset)> catalog_scan_skips;
};

struct ProxyContext {
  SessionMapHandle sessions;
  // The background service has no transport-invoke route.
  bool is_service = false;
  ProxyProviders providers;
  const time::Clock* clock = &time::system_clock();
  // The network view the redirects, stream hosts and upstream checks read: the program's proxy
  // runtime hands its own to the listeners it starts.
  std::shared_ptr<LanAddress> lan_address = std::make_shared<LanAddress>();
  // Where network sessions fetch their source; the project's HTTP client unless a test sets one.
  UpstreamOpener upstream_opener = http_client_upstream_opener(lan_address);
  // The converted bodies of this listener's routes.
  std::shared_ptr<TranscodeCache> transcode_cache = std::make_shared<TranscodeCache>();
  // Threads this listener's routes start for work that outlives one request (a multizone
  // download): asked to stop and joined when the context goes.
  std::shared_ptr<runtime::BackgroundTasks> background_tasks = std::make_shared<runtime::BackgroundTasks>();
  // The streams being served and the sessions held: the program's proxy runtime hands its own
  // set to the listeners it starts.
  std::shared_ptr<proxy_stream_halt::StreamHalts> stream_halts = std::make_shared<proxy_stream_halt::StreamHalts>();
  // The relayed sessions a newer play replaced: the program's proxy runtime hands its own to the
  // listeners it starts.
  std::shared_ptr<const HandedStreams> handed_streams = std::make_shared<HandedStreams>();
  // What the routes note of each network session's fetches: the program's proxy runtime hands
  // its own to the listeners it starts.
  std::shared_ptr<NetworkSessionWatches> session_watches = std::make_shared<NetworkSessionWatches>();
  std::shared_ptr<proxy_fetch_telemetry::FetchTelemetryStore> fetch_telemetry =
      std::make_shared<proxy_fetch_telemetry::FetchTelemetryStore>();
  // The port the program's proxy bound, which the stream routes log and redirect from: the
  // program's proxy runtime hands its own to the listeners it starts.
  std::shared_ptr<const BoundPort> bound_port = std::make_shared<BoundPort>();
  // Port-mismatch redirects already reported by this listener.
  std::shared_ptr<proxy_hmac_port_redirect::HmacMismatchReports> hmac_mismatch_reports =
      std::make_shared<proxy_hmac_port_redirect::HmacMismatchReports>();
};

// Locks the session map; a poisoned lock is taken over with a warn line.
PoisonMutex<state::ProxySessionMap>::Guard lock_proxy_sessions(PoisonMutex<state::ProxySessionMap>& sessions);

}  // namespace corvane::proxy
