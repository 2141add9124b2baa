// A real renderer that stops answering is held, then removed, and comes back when it answers.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "state/app_state_lock.hpp"
#include "ipc/events.hpp"
#include "fake_renderer_process.hpp"
#include "discovery/keepalive.hpp"
#include "discovery/keepalive_supervision.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane {
namespace {

// A loopback port that was free a moment ago, so the renderer can come back on the same one.
int free_loopback_port() {
  const int handle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(handle);
  return ntohs(address.sin_port);
}

TEST(KeepaliveWithRealRenderer, silent_renderer_is_removed_after_three_passes_and_readded_when_it_answers) {
  const std::string port = std::to_string(free_loopback_port());
  const std::vector<std::string> arguments = {"--bind", "127.0.0.1", "--http-port", port, "--no-ssdp",
                                              "--name", "Keepalive Den"};
  auto fake = std::make_unique<FakeRendererProcess>(arguments);
  const std::string location = fake->location();
  ASSERT_FALSE(location.empty());

  auto emitter = std::make_shared<events::RecordingEventEmitter>();
  auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner(), corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  renderer::Renderer den;
  den.id = "uuid:keepalive-peer-den";
  den.name = "Keepalive Den";
  den.ip = "127.0.0.1";
  den.location = location;
  den.transport_type = "upnp";
  (*state->lock())->renderers.emplace(den.id, den);
  const auto registered = [&] { return (*state->lock())->renderers.contains(den.id); };

  keepalive::SupervisionProbes probes;
  probes.location_answers = [](const std::string& url) { return keepalive::probe_upnp_location(url); };
  keepalive::UpnpKeepalive supervision(emitter, state, probes);

  supervision.run_pass();
  EXPECT_EQ(supervision.failure_count(den.id), 0);

  fake.reset();
  supervision.run_pass();
  supervision.run_pass();
  EXPECT_TRUE(registered());
  supervision.run_pass();
  EXPECT_FALSE(registered());
  EXPECT_TRUE(supervision.holds_removed(den.id));

  fake = std::make_unique<FakeRendererProcess>(arguments);
  ASSERT_EQ(fake->location(), location);
  supervision.run_pass();
  EXPECT_TRUE(registered());
  EXPECT_FALSE(supervision.holds_removed(den.id));
  std::size_t lists = 0;
  for (const auto& event : emitter->events()) lists += event.name == "renderers-updated" ? 1 : 0;
  EXPECT_EQ(lists, 2u);
}

}  // namespace
}  // namespace corvane
