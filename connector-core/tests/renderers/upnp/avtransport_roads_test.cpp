#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "renderers/renderer_driver.hpp"
#include "renderers/upnp/avtransport_roads.hpp"
#include "state/listening_evidence.hpp"
#include "support/scripted_play_wire.hpp"
#include "support/transport_test_support.hpp"

namespace corvane::avtransport_roads {
namespace {

using play_test::ScriptedRenderer;

// The program above the driver, as far as the roads use it: the record, the AVTransport on the
// scripted wire, and what the roads hand back up, each noted with the requests sent so far.
class ProgramAbove final : public renderer_driver::RendererRecords,
                           public PauseHolds,
                           public ResumeWait,
                           public LocalFileStreams {
 public:
  ProgramAbove(renderer::Renderer record, ScriptedRenderer& renderer)
      : record_(std::move(record)), renderer_(renderer), wire_(renderer.wire()) {}

  upnp::AvTransportClient avtransport(std::string_view) override { return wire_.avtransport(record_.control_url); }
  Result<renderer::Renderer> record_now(std::string_view) override { return record_; }
  bool records_poisoned() const override { return false; }
  void keep_stream_renderer_ip(std::string_view, std::string_view) override { note("keep_stream_renderer_ip"); }

  std::optional<std::uint64_t> latch_position(const renderer::Renderer&) override { return 90000; }
  std::optional<std::uint64_t> take_latched_position_ms(std::string_view) override { return std::nullopt; }
  std::optional<bool> soap_pause_works(std::string_view) override { return pause_works; }
  void remember_soap_pause(std::string_view, bool worked) override {
    note(worked ? "remember_soap_pause works" : "remember_soap_pause fails");
  }
  Status hold_stream(const renderer::Renderer&, std::optional<std::uint64_t> latched) override {
    note("hold_stream " + std::to_string(latched.value_or(0)));
    return {};
  }

  soap::PlayConfirmOutcome wait_for_playing(const std::string&, const soap::RendererIdentity&) override {
    return {soap::PlayConfirmOutcome::Kind::Confirmed, "PLAYING", 0};
  }

  Result<FreshStream> sign_fresh_stream(std::string_view, std::uint32_t seconds) override {
    note("sign_fresh_stream " + std::to_string(seconds));
    return fresh;
  }
  void record_last_uri(std::string_view, const std::string& uri, const std::string&) override {
    note("record_last_uri " + uri);
  }

  Status run_seek(std::uint32_t seconds) {
    listening_evidence::ListeningEvidence evidence;
    const renderer_driver::DriverCall call{record_, wire_, *this, *this, *this, *this, evidence};
    return seek(call, seconds);
  }
  Status run_pause() {
    listening_evidence::ListeningEvidence evidence;
    const renderer_driver::DriverCall call{record_, wire_, *this, *this, *this, *this, evidence};
    return pause(call);
  }

  std::optional<bool> pause_works;
  FreshStream fresh{"http://192.168.1.2:8000/stream/fresh.flac", "&lt;DIDL-Lite/&gt;", false};
  // Each step the roads asked of the program, after how many requests it came.
  std::vector<std::string> steps;

 private:
  void note(const std::string& step) { steps.push_back(std::to_string(renderer_.actions().size()) + " " + step); }

  renderer::Renderer record_;
  ScriptedRenderer& renderer_;
  play_wire::PlayWire wire_;
};

// A seek that lost its stream sets the freshly signed one, notes it on the record only once the
// renderer took it, plays it and seeks there; where the target could only ride in the stream's
// URL, which starts at 0 on our stream servers, the renderer is left alone and the seek refused.
TEST(AvTransportRoads, a_seek_that_lost_its_stream_sets_the_fresh_one_then_plays_and_seeks_there) {
  struct Case {
    std::string_view label;
    bool offset_in_url;
    std::string set_failure;
    std::vector<std::string> actions;
    std::vector<std::string> steps;
    std::string error;  // empty: the seek succeeds
  };
  const std::vector<std::string> three_seeks = {"Seek", "Seek", "Seek"};
  const auto then = [&](std::vector<std::string> more) {
    auto all = three_seeks;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Case cases[] = {
      {"sought in the fresh stream", false, "", then({"SetAVTransportURI", "Play", "Seek"}),
       {"3 sign_fresh_stream 90", "4 record_last_uri http://192.168.1.2:8000/stream/fresh.flac"}, ""},
      {"target only in the URL", true, "", three_seeks, {"3 sign_fresh_stream 90"},
       "start offset not applied: the stream server of Living Room cannot start a stream at 90s"},
      {"fresh stream refused", false, "UPnP error: 714", then({"SetAVTransportURI"}), {"3 sign_fresh_stream 90"},
       "[seek] Fallback SetAVTransportURI failed: UPnP error: 714"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    ScriptedRenderer renderer;
    renderer.answers("Seek", {"timed out", "timed out", "timed out"});
    if (!c.set_failure.empty()) renderer.always_fail("SetAVTransportURI", c.set_failure);
    ProgramAbove program(transport_test::upnp_renderer("zone"), renderer);
    program.fresh.offset_in_url = c.offset_in_url;

    const Status sought = program.run_seek(90);

    if (c.error.empty()) {
      ASSERT_TRUE(sought) << sought.error().message;
    } else {
      ASSERT_FALSE(sought);
      EXPECT_EQ(sought.error().message, c.error);
    }
    EXPECT_EQ(renderer.actions(), c.actions);
    EXPECT_EQ(program.steps, c.steps);
    const auto sent = renderer.sent();
    if (c.actions.size() <= 3) continue;
    EXPECT_NE(sent[3].arguments.find("<CurrentURI>http://192.168.1.2:8000/stream/fresh.flac</CurrentURI>"),
              std::string::npos);
    if (c.actions.back() == "Seek") {
      EXPECT_NE(sent.back().arguments.find("<Target>00:01:30</Target>"), std::string::npos);
    }
  }
}

// The maker's renderers: a SOAP Pause known to work is sent alone, one never tried is tried and
// remembered, and one known to fail is not sent again before the stream is held.
TEST(AvTransportRoads, a_maker_renderer_pause_follows_what_its_soap_pause_was_seen_to_do) {
  struct Case {
    std::string_view label;
    std::optional<bool> pause_works;
    bool pause_fails;
    std::vector<std::string> actions;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"known to work", true, false, {"Pause"}, {}},
      {"never tried, works", std::nullopt, false, {"Pause"}, {"1 remember_soap_pause works"}},
      {"never tried, fails", std::nullopt, true, {"Pause"}, {"1 remember_soap_pause fails", "1 hold_stream 90000"}},
      {"known to fail", false, true, {}, {"0 hold_stream 90000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    ScriptedRenderer renderer;
    if (c.pause_fails) renderer.always_fail("Pause", "UPnP error: 701");
    auto maker = transport_test::upnp_renderer("zone", "Quentra Network Bridge");
    maker.manufacturer = "Quentra";
    ProgramAbove program(maker, renderer);
    program.pause_works = c.pause_works;

    ASSERT_TRUE(program.run_pause());
    EXPECT_EQ(renderer.actions(), c.actions);
    EXPECT_EQ(program.steps, c.steps);
  }
}

}  // namespace
}  // namespace corvane::avtransport_roads
