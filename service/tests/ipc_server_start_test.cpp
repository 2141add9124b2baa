// The service says it is up right after starting its socket server: by then the socket must
// listen, however busy the runtime's workers are.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "auth/live_token.hpp"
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

}  // namespace
}  // namespace corvane
