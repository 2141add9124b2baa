// The replay of queued transport events at a page load of the main window: only a finished
// load of the product's own page takes them; a load still under way, the web view's error page
// for a failed load, and a page outside the shell leave them queued for the next load.

#include "transport_event_bridge.hpp"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "playback/playback_areas.hpp"
#include "registry/registry_listener.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::app::transport_event_bridge {
namespace {

using platform::shell::PageLoadEvent;
using platform::shell::PageLoadPhase;

TEST(TransportEventBridgeReplay, queued_events_are_flushed_only_into_a_finished_load_of_a_shell_page) {
  char pattern[] = "/tmp/corvane-event-bridge-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path data = pattern;
  {
    auto built = platform::shell::Builder("com.quentra.corvane.test").data_dir(data).build();
    ASSERT_TRUE(built) << built.error().message;
    const auto app = built->handle();
    const auto transport = transport::transport_without_parts();
    const auto state = std::make_shared<app_state_lock::AppStateLock>(
        state::AppStateInner{}, registry::registry_without_listeners(), playback::playback_without_parts(), transport);
    ASSERT_TRUE(app.manage(state));
    const auto bridge = std::make_shared<TransportEventBridge>(app);
    bridge->start();
    auto& delivery = transport->event_delivery();

    const struct {
      const char* what;
      PageLoadEvent load;
      bool flushed;
    } cases[] = {
        {"a load that started", {PageLoadPhase::Started, "corvane-app://localhost/index.html", false}, false},
        {"the error page of a failed load", {PageLoadPhase::Finished, "corvane-app://localhost/index.html", true}, false},
        {"a page outside the shell", {PageLoadPhase::Finished, "https://elsewhere.example/", false}, false},
        {"the shell page, loaded", {PageLoadPhase::Finished, "corvane-app://localhost/index.html", false}, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      (void)delivery.take_pending();
      delivery.enqueue_pending("transport_state", R"({"state":"PLAYING"})");
      bridge->on_main_page_load(c.load);
      EXPECT_EQ(delivery.take_pending().size(), c.flushed ? 0u : 1u);
    }
  }
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace corvane::app::transport_event_bridge
