#include "remote/relay_bridge.hpp"

#include <nlohmann/json.hpp>

#include "auth/api_hostname.hpp"
#include "auth/auth_json_read.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/auth_token_shape.hpp"
#include "auth/zelto_bridge_wake.hpp"
#include "common/thread_name.hpp"
#include "logging/logging.hpp"
#include "remote/relay_supervised_loop.hpp"
#include "remote/relay_token.hpp"
#include "remote/relay_token_ladder.hpp"
#include "state/auth_token.hpp"
#include "state/machine_id.hpp"

namespace corvane::zelto_bridge {
namespace {

constexpr std::string_view kBridgeTarget = "corvane_connector_core::zelto_bridge";

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string stored_user_id(auth::AuthProcessState& sign_in) {
  auto credentials = auth::read_auth_json(sign_in);
  return credentials ? credentials->user_id : std::string();
}

RelayLoopNeeds real_loop_needs(std::shared_ptr<auth::AuthProcessState> sign_in, RelaySessionNeeds session) {
  RelayLoopNeeds needs;
  needs.auth_store_ready = [sign_in = std::move(sign_in)] { return auth_store_ready(*sign_in); };
  needs.run_session = [session = std::move(session)](watch::Receiver<std::uint64_t>& wake) {
    return run_zelto_session(wake, session);
  };
  needs.clear_token_copy = tunnel::clear_auth_token_file;
  needs.machine_id = tunnel::get_machine_id;
  needs.wait = wait_for_wake;
  needs.clock = &time::system_clock();
  return needs;
}

}  // namespace

Status auth_store_ready(auth::AuthProcessState& sign_in) {
  auto credentials = auth::read_auth_json(sign_in);
  if (!credentials) return Error(credentials.error().message);
  if (is_blank(credentials->user_id)) return Error("auth.json missing user_id");
  if (!auth::auth_token_shape::is_valid_refresh_token(credentials->refresh_token)) {
    return Error("auth.json has no valid refresh token");
  }
  return {};
}

RelayBridge::RelayBridge(std::shared_ptr<auth::AuthProcessState> sign_in,
                         std::shared_ptr<local_core_adapter::LocalCoreHandle> library, RelayCommandRunner run_command,
                         RelaySessionTimings timings)
    : sign_in_(sign_in),
      library_(std::move(library)),
      worker_(std::make_unique<RelayDispatchWorker>(std::move(run_command))),
      rung2_state_(std::make_unique<Rung2ChannelState>()) {
  init_relay_token_at_process_start();
  CORVANE_LOG_WARN(kBridgeTarget, "[ZELTO] transport relay bridge starting (#248 \u2014 remote/sync; local play independent)");
  RelaySessionNeeds session;
  session.api_host = api_hostname::primary_api_host();
  session.obtain_access_token = [state = rung2_state_.get(), ladder = real_token_ladder_needs(std::move(sign_in))] {
    return obtain_access_token(*state, ladder);
  };
  session.user_id = [sign_in = sign_in_] { return stored_user_id(*sign_in); };
  session.machine_id = tunnel::get_machine_id;
  session.relay_token = relay_token_snapshot;
  session.handle_transport_command = [worker = worker_.get(), library = library_.get()](const std::string& text) {
    return handle_transport_command(*worker, *library, text);
  };
  session.timings = timings;
  // The receiver is made before the thread starts: a sign-in written from now on is not missed.
  thread_ = std::jthread([this, needs = real_loop_needs(sign_in_, std::move(session)), wake = zelto_bridge_wake::subscribe(sign_in_->bridge_wake)](
                             std::stop_token stop) mutable {
    thread_name::set_current("corvane-zelto-bridge");
    run_supervised_loop(needs, wake, stop);
    const std::lock_guard lock(finished_mutex_);
    finished_ = true;
    finished_changed_.notify_all();
  });
}

RelayBridge::~RelayBridge() {
  thread_.request_stop();
  // A wake ends whatever the loop waits on: credentials, back-off, the superseded hold or a
  // session. A session marks the wake seen as it starts, so one wake sent just before that
  // would be lost: repeat it until the loop has returned.
  std::unique_lock lock(finished_mutex_);
  while (!finished_) {
    lock.unlock();
    zelto_bridge_wake::signal(sign_in_->bridge_wake, "bridge_stop");
    lock.lock();
    finished_changed_.wait_for(lock, std::chrono::milliseconds(500), [this] { return finished_; });
  }
  lock.unlock();
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvane::zelto_bridge
