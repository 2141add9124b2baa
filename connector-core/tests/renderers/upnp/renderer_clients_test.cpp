// A renderer's typed clients are built once, for the control URL the renderer has, and built
// afresh when that URL changes; a call through them carries its own token, so a cancelled
// call sends nothing while the client goes on serving the next caller.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "playback/playback_areas.hpp"
#include "registry/registry_listener.hpp"
#include "renderers/upnp/avtransport_url.hpp"
#include "renderers/upnp/play_wire.hpp"
#include "renderers/upnp/renderer_clients.hpp"
#include "state/app_state_lock.hpp"
#include "support/tiny_http_server.hpp"
#include "support/transport_test_support.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_commands.hpp"
#include "transport/volume_commands.hpp"

namespace corvane::renderer_clients {
namespace {

std::optional<std::string> soap_ok(const std::string&) {
  const std::string body = "<s:Envelope><s:Body><u:PlayResponse/></s:Body></s:Envelope>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string url_of(const testing::TinyHttpServer& server, std::string_view path = "/AVTransport/control") {
  return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

class RendererClientsTest : public ::testing::Test {
 protected:
  void place(const std::string& id, const std::string& control_url) {
    auto guard = state_->lock();
    auto& r = (*guard)->renderers[id];
    r.id = id;
    r.name = "Den";
    r.ip = "127.0.0.1";
    r.control_url = control_url;
  }
  control_url::ControlUrlResolver resolver(std::shared_ptr<CancellationToken> cancellation = nullptr) {
    control_url::ControlUrlServices services;
    services.cancellation = std::move(cancellation);
    return control_url::ControlUrlResolver(state_, network_, std::move(services));
  }

  control_url::NoControlUrlNetwork network_;
  std::shared_ptr<app_state_lock::AppStateLock> state_ = std::make_shared<app_state_lock::AppStateLock>(
      state::AppStateInner{}, registry::registry_without_listeners(), playback::playback_without_parts(),
      transport::transport_without_parts());
};

TEST_F(RendererClientsTest, a_renderer_keeps_its_client_until_its_control_url_changes) {
  testing::TinyHttpServer first(soap_ok);
  testing::TinyHttpServer moved(soap_ok);
  const auto table = renderer_clients_of(*state_);
  place("uuid:den", url_of(first));
  ASSERT_TRUE(resolver().avtransport("uuid:den").play());
  const auto built = table->at_control_url(url_of(first));
  ASSERT_NE(built, nullptr);
  // Another resolver of the same program, another call: the same client.
  ASSERT_TRUE(resolver().avtransport("uuid:den").stop());
  EXPECT_EQ(table->at_control_url(url_of(first)), built);
  EXPECT_EQ(table->of_renderer("uuid:den", url_of(first)), built);
  EXPECT_EQ(first.requests(), 2);

  // The renderer re-announced on another port: its client is built afresh for the new URL,
  // and the old URL leads to no client any more.
  place("uuid:den", url_of(moved));
  ASSERT_TRUE(resolver().avtransport("uuid:den").play());
  const auto rebuilt = table->at_control_url(url_of(moved));
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_NE(rebuilt, built);
  EXPECT_EQ(rebuilt->client.control_url(), url_of(moved));
  EXPECT_EQ(table->at_control_url(url_of(first)), nullptr);
  EXPECT_EQ(first.requests(), 2);
  EXPECT_EQ(moved.requests(), 1);

  // Each renderer has a client of its own.
  EXPECT_NE(table->of_renderer("uuid:kitchen", url_of(first)), rebuilt);
}

// The volume command and the transport commands reach a renderer's other services through the
// renderer's own clients: built once for the URL the record holds, built afresh when it changes.
TEST(RendererServiceClients, a_renderer_keeps_each_services_client_until_that_url_changes) {
  using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;
  struct Case {
    std::string_view label;
    std::string_view path;
    std::function<void(renderer::Renderer&, const std::string& url)> point;
    std::function<bool(const SharedState&)> command;
    // Held, so that a rebuilt client cannot take the old one's address.
    std::function<std::shared_ptr<const void>(const RendererClientsTable&, std::string_view url)> kept_at;
  };
  const std::vector<Case> cases = {
      {"RenderingControl, read by the volume command", "/RenderingControl/control",
       [](renderer::Renderer& r, const std::string& url) { r.volume_url = url; },
       [](const SharedState& s) { return static_cast<bool>(commands::get_volume(s->transport(), s, "zone")); },
       [](const RendererClientsTable& t, std::string_view url) -> std::shared_ptr<const void> { return t.rendering_control_at(url); }},
      {"OpenHome Playlist, stopped by the transport command", "/Playlist/control",
       [](renderer::Renderer& r, const std::string& url) {
         r.transport_type = "openhome";
         r.control_url.clear();
         r.openhome_playlist_url = url;
       },
       [](const SharedState& s) {
         return static_cast<bool>(commands::stop(s->transport(), s->playback().control_url_network(), s, "zone"));
       },
       [](const RendererClientsTable& t, std::string_view url) -> std::shared_ptr<const void> { return t.openhome_playlist_at(url); }},
  };
  // Every action answered; the volume read finds its level.
  const auto answer = [](const std::string&) -> std::optional<std::string> {
    const std::string body = "<s:Envelope><s:Body><u:Response><CurrentVolume>30</CurrentVolume></u:Response></s:Body></s:Envelope>";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    testing::TinyHttpServer first(answer);
    testing::TinyHttpServer moved(answer);
    const auto state = transport_test::make_state();
    const auto table = renderer_clients_of(*state);
    auto record = transport_test::upnp_renderer("zone");
    record.ip = "127.0.0.1";
    record.volume_url.clear();
    c.point(record, url_of(first, c.path));
    transport_test::put(*state, record);

    ASSERT_TRUE(c.command(state));
    const auto built = c.kept_at(*table, url_of(first, c.path));
    ASSERT_NE(built, nullptr);
    ASSERT_TRUE(c.command(state));
    EXPECT_EQ(c.kept_at(*table, url_of(first, c.path)), built);
    EXPECT_EQ(first.requests(), 2);

    c.point(record, url_of(moved, c.path));
    transport_test::put(*state, record);
    ASSERT_TRUE(c.command(state));
    const auto rebuilt = c.kept_at(*table, url_of(moved, c.path));
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_NE(rebuilt, built);
    EXPECT_EQ(c.kept_at(*table, url_of(first, c.path)), nullptr);
    EXPECT_EQ(first.requests(), 2);
    EXPECT_EQ(moved.requests(), 1);
  }
}

TEST_F(RendererClientsTest, a_cancelled_call_through_the_renderers_client_sends_nothing) {
  testing::TinyHttpServer renderer(soap_ok);
  const auto table = renderer_clients_of(*state_);
  place("uuid:den", url_of(renderer));
  const auto client = table->of_renderer("uuid:den", url_of(renderer));

  auto wire = play_wire::PlayWire::real();
  wire.clients = table;
  ASSERT_TRUE(wire.avtransport(url_of(renderer)).get_transport_info());
  ASSERT_EQ(renderer.requests(), 1);

  wire.cancellation->cancel();
  for (const auto& answer : {wire.avtransport(url_of(renderer)).play(), wire.transport_state(url_of(renderer))}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, kHttpCancelledText);
  }
  const auto cancelled = std::make_shared<CancellationToken>();
  cancelled->cancel();
  const auto by_id = resolver(cancelled).soap_avt_action("uuid:den", "Stop", "<InstanceID>0</InstanceID>");
  ASSERT_FALSE(by_id);
  EXPECT_EQ(by_id.error().message, kHttpCancelledText);
  EXPECT_EQ(renderer.requests(), 1);

  // The client outlives the cancelled play: the next one's calls go out through it.
  ASSERT_TRUE(wire.under(nullptr).avtransport(url_of(renderer)).play());
  EXPECT_EQ(renderer.requests(), 2);
  EXPECT_EQ(table->at_control_url(url_of(renderer)), client);
}

}  // namespace
}  // namespace corvane::renderer_clients
