#include "remote/relay_dispatch.hpp"

#include <filesystem>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "ipc/relay_evidence.hpp"
#include "local_library/sources/playback_jail.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "playback/register_file_url.hpp"
#include "remote/relay_protocol.hpp"
#include "remote/transport_beacons.hpp"
#include "transport/bridge_checks.hpp"

namespace corvane::zelto_bridge {
namespace {

constexpr std::string_view kDispatchTarget = "corvane_connector_core::zelto_bridge";
constexpr std::size_t kLoggedNameCap = 64;

void log_with_evidence(bool warning, const std::string& line) {
  if (warning) CORVANE_LOG_WARN(kDispatchTarget, "{}", line);
  else CORVANE_LOG_INFO(kDispatchTarget, "{}", line);
  relay_evidence::write_line(line);
}

// A relayed file must be one the library may play, as for the page's own file URLs.
Status check_relayed_files(local_core_adapter::LocalCoreHandle& library, const nlohmann::json& args) {
  if (!args.is_object()) return {};
  for (const char* key : {"path", "filePath", "file_path"}) {
    const auto found = args.find(key);
    if (found == args.end() || !found->is_string()) continue;
    std::error_code error;
    const auto canonical = std::filesystem::canonical(found->get<std::string>(), error);
    if (error) return Error(std::string(playback::kOutsideLibraryError));
    auto allowed = local_library::playback_jail::file_allowed_for_library_playback(
        library, canonical, local_library::playback_jail::canonical_source_roots());
    if (!allowed || !*allowed) return Error(std::string(playback::kOutsideLibraryError));
  }
  return {};
}

}  // namespace

struct RelayDispatchWorker::Impl {
  Impl(RelayCommandRunner runner, std::chrono::milliseconds limit, unsigned threads)
      : run(std::move(runner)), reply_limit(limit), pool(threads) {}
  RelayCommandRunner run;
  std::chrono::milliseconds reply_limit;
  // Caps the beacon that notes a command came over the relay, per command.
  local_transport_http::TransportBeaconCap relay_beacon_cap;
  boost::asio::thread_pool pool;
};

RelayDispatchWorker::RelayDispatchWorker(RelayCommandRunner run, std::chrono::milliseconds reply_limit,
                                         unsigned threads)
    : impl_(std::make_shared<Impl>(std::move(run), reply_limit, threads)) {
  CORVANE_LOG_INFO(kDispatchTarget, "[ZELTO] relay dispatch worker started on bridge runtime (#293/#314 parallel)");
}

RelayDispatchWorker::~RelayDispatchWorker() { impl_->pool.join(); }

void RelayDispatchWorker::note_relayed(std::string_view command) {
  local_transport_http::emit_relay_last_resort(impl_->relay_beacon_cap, "zelto_ws_transport_command", command);
}

Result<nlohmann::json> RelayDispatchWorker::dispatch(const std::string& command, const nlohmann::json& args) {
  auto reply = std::make_shared<std::promise<Result<nlohmann::json>>>();
  auto outcome = reply->get_future();
  const std::string logged = relayed_name_for_log(command);
  // The task holds the only reference to the promise, so a task that ends without an outcome
  // breaks it and the wait below learns so at once.
  boost::asio::post(impl_->pool, [run = impl_->run, reply = std::move(reply), command, args, logged]() mutable {
    log_with_evidence(false, "[ZELTO] relay dispatch executing command=" + logged);
    Result<nlohmann::json> result = Error("");
    try {
      result = run(command == "resume" ? "play" : command, args);
    } catch (const std::exception& failure) {
      // The reply is dropped unanswered: the intake answers at once that the task ended.
      CORVANE_LOG_WARN(kDispatchTarget, "[ZELTO] relay dispatch command={} failed: {}", logged, failure.what());
      reply.reset();
      return;
    }
    if (result) log_with_evidence(false, "[ZELTO] relay dispatch completed command=" + logged + " ok=true");
    else log_with_evidence(true, "[ZELTO] relay dispatch completed command=" + logged + " ok=false error=" +
                                     log_sanitizer::escape_control_bytes(result.error().message));
    reply->set_value(std::move(result));
  });
  CORVANE_LOG_INFO(kDispatchTarget, "[ZELTO] relay dispatch forwarded command={}", logged);
  if (outcome.wait_for(impl_->reply_limit) != std::future_status::ready) {
    return Error(std::string(kRelayDispatchTimedOut));
  }
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    return Error(std::string(kRelayDispatchDropped));
  }
}

std::string relayed_name_for_log(std::string_view name) {
  return log_sanitizer::escape_control_bytes(name.substr(0, kLoggedNameCap));
}

std::optional<nlohmann::json> handle_transport_command(RelayDispatchWorker& worker,
                                                      local_core_adapter::LocalCoreHandle& library,
                                                      std::string_view text) {
  auto message = read_transport_command(text);
  if (!message) return std::nullopt;
  const std::string& name = message->command;
  const nlohmann::json& args = message->args;
  log_with_evidence(false, "[ZELTO] transport command received command=" + relayed_name_for_log(name));
  worker.note_relayed(name);

  Result<nlohmann::json> outcome = Error("");
  if (Status checked = bridge_checks::check_bridge_paths(name, args); !checked) {
    outcome = checked.error();
  } else if (Status files = check_relayed_files(library, args); !files) {
    outcome = files.error();
  } else {
    outcome = worker.dispatch(name, args);
  }
  nlohmann::json reply = {{"correlation_id", message->correlation_id}, {"type", "transport_result"}};
  if (outcome) {
    reply["ok"] = true;
    reply["result"] = std::move(outcome).value();
  } else {
    reply["ok"] = false;
    reply["error"] = outcome.error().message;
  }
  return reply;
}

}  // namespace corvane::zelto_bridge
