// The service says it is up right after starting its socket server: by then the socket must
// listen, however busy the runtime's workers are.

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/live_token.hpp"
#include "auth/token_fp.hpp"
#include "common/runtime.hpp"
#include "ipc/ipc_client.hpp"
#include "ipc_server.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"
#include "service_control/daemon.hpp"
#include "state/app_state.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(IpcServerLimits, generations_check_every_5_s_and_the_probe_pings_every_15_s_after_a_2_s_wait) {
  const service_ipc::IpcServerLimits defaults;
  EXPECT_EQ(defaults.reset_check_interval, 5s);
  EXPECT_EQ(defaults.rebind_after_reset, 100ms);
  EXPECT_EQ(defaults.rebind_after_failed_bind, 1s);
  EXPECT_EQ(defaults.probe_start_wait, 2s);
  EXPECT_EQ(defaults.probe_period, 15s);
  EXPECT_EQ(defaults.probe_reply_limit, 2s);
}

TEST(IpcServerStart, the_socket_answers_once_the_start_returns_while_every_worker_is_busy) {
  const fs::path dir = fs::path("/tmp") / ("csipc-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::setenv("CORVANE_SUPPORT_DIR", dir.c_str(), 1);
  {
    runtime::Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .name = "ipc-start"});
    // The only worker is held for a while, as under load, when the server is started.
    std::promise<void> held;
    auto holding = held.get_future();
    runtime.post([&held] {
      held.set_value();
      std::this_thread::sleep_for(800ms);
    });
    holding.wait();
    auto state = state::new_state(registry::registry_without_listeners(), playback::playback_without_parts(), transport::transport_without_parts());
    const auto fan_out = std::make_shared<service_ipc::EventFanOut>();
    service_ipc::start_ipc_server(runtime, {state, [](std::string_view) {}, std::make_shared<auth::LiveTokenStore>()},
                                  fan_out);
    auto reply = ipc::exchange_line(daemon::socket_path(), "ping", 5s);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(*reply, R"({"pong":true})");
    runtime.shutdown(1s);
    fan_out->stop();
  }
  ::unsetenv("CORVANE_SUPPORT_DIR");
  fs::remove_all(dir);
}

// A socket that takes connections and never answers, bound at `path`.
int bind_silent_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The service's socket wedged while it runs (a socket at its path that never answers): the
// probe's second failed ping asks for a rebind, and the request names the refresh token on disk.
// The probe pings many times on its way there, so that a ping that cost the server a share of
// itself would free it under the probe.
TEST(IpcServerStart, two_failed_pings_request_a_rebind_that_names_the_stored_refresh_token) {
  const fs::path dir = fs::path("/tmp") / ("csipc-heal-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::setenv("CORVANE_SUPPORT_DIR", dir.c_str(), 1);
  const std::string token = "refresh-token-of-the-probe-test-1";
  std::ofstream(dir / "auth.json")
      << nlohmann::json{{"email", "a@example.com"}, {"refresh_token", token}, {"user_id", "user-1"}}.dump();
  std::string request;
  {
    runtime::Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .name = "ipc-heal"});
    auto state = state::new_state(registry::registry_without_listeners(), playback::playback_without_parts(),
                                  transport::transport_without_parts());
    const auto fan_out = std::make_shared<service_ipc::EventFanOut>();
    service_ipc::IpcServerLimits limits;
    // The listener does not look for the request while the test reads it.
    limits.reset_check_interval = std::chrono::hours(1);
    limits.probe_start_wait = 10ms;
    limits.probe_period = 20ms;
    limits.probe_reply_limit = 200ms;
    service_ipc::start_ipc_server(runtime, {state, [](std::string_view) {}, std::make_shared<auth::LiveTokenStore>()},
                                  fan_out, limits);
    // Some fifteen answered pings first.
    std::this_thread::sleep_for(300ms);
    fs::remove(daemon::socket_path());
    const int silent = bind_silent_socket(daemon::socket_path());
    ASSERT_GE(silent, 0);
    const fs::path request_file = dir / "ipc_channel_reset.request";
    for (int waited = 0; waited < 500 && !fs::exists(request_file); ++waited) std::this_thread::sleep_for(20ms);
    std::ifstream(request_file) >> request;
    runtime.shutdown(1s);
    fan_out->stop();
    ::close(silent);
  }
  ::unsetenv("CORVANE_SUPPORT_DIR");
  fs::remove_all(dir);
  ASSERT_FALSE(request.empty()) << "no rebind was requested";
  const nlohmann::json parsed = nlohmann::json::parse(request);
  EXPECT_EQ(parsed["old_fp"], auth::token_fp(token));
  EXPECT_EQ(parsed["new_fp"], "none");
}

// The socket file deleted from under a running service: nothing can reach it until its own probe
// has failed twice to connect and the listener is bound again at its path.
TEST(IpcServerStart, a_socket_file_deleted_under_the_listener_is_bound_again) {
  const fs::path dir = fs::path("/tmp") / ("csipc-gone-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::setenv("CORVANE_SUPPORT_DIR", dir.c_str(), 1);
  bool answered_again = false;
  {
    runtime::Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .name = "ipc-gone"});
    auto state = state::new_state(registry::registry_without_listeners(), playback::playback_without_parts(),
                                  transport::transport_without_parts());
    const auto fan_out = std::make_shared<service_ipc::EventFanOut>();
    service_ipc::IpcServerLimits limits;
    // Two probes never fall into the pause between two listeners, as with the real timings:
    // a rebind is not itself taken for a broken channel.
    limits.reset_check_interval = 20ms;
    limits.rebind_after_reset = 10ms;
    limits.probe_start_wait = 10ms;
    limits.probe_period = 200ms;
    limits.probe_reply_limit = 200ms;
    service_ipc::start_ipc_server(runtime, {state, [](std::string_view) {}, std::make_shared<auth::LiveTokenStore>()},
                                  fan_out, limits);
    ASSERT_TRUE(ipc::exchange_line(daemon::socket_path(), "ping", 5s).ok());
    fs::remove(daemon::socket_path());
    for (int waited = 0; waited < 500 && !answered_again; ++waited) {
      std::this_thread::sleep_for(20ms);
      answered_again = ipc::exchange_line(daemon::socket_path(), "ping", 1s).ok();
    }
    runtime.shutdown(1s);
    fan_out->stop();
  }
  ::unsetenv("CORVANE_SUPPORT_DIR");
  fs::remove_all(dir);
  EXPECT_TRUE(answered_again) << "the listener was never bound again";
}

}  // namespace
}  // namespace corvane
