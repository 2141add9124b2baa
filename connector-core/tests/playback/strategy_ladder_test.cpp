// The ladder of strategies per renderer class, the remembered strategy first, the chain fitted
// to a relayed or unrelayed track, the OpenHome rung after repeated 501 answers, and the text
// shown when every rung failed.
#include <gtest/gtest.h>

#include "playback/strategy_ladder.hpp"

namespace corvane::playback_strategy {
namespace {

using S = PlaybackStrategy;

renderer::Renderer upnp_renderer(std::string id) {
  renderer::Renderer r;
  r.id = std::move(id);
  r.name = "Kitchen";
  r.manufacturer = "Acme";
  r.model = "Box";
  r.ip = "192.0.2.10";
  r.control_url = "http://192.0.2.10:49152/AVTransport/control";
  return r;
}

TEST(StrategyLadder, ladders_follow_the_renderer_class) {
  auto plain = upnp_renderer("plain");
  auto bluesound = upnp_renderer("bs");
  bluesound.transport_type = "bluesound";
  auto openhome_only = upnp_renderer("oh");
  openhome_only.control_url.clear();
  openhome_only.openhome_playlist_url = "http://192.0.2.10:49152/Playlist/control";
  auto linkplay = upnp_renderer("lp");
  linkplay.manufacturer = "LINKPLAY TECHNOLOGY INC.";
  auto dual = upnp_renderer("dual");
  dual.openhome_playlist_url = "http://192.0.2.10:49152/Playlist/control";

  struct Case {
    const char* name;
    renderer::Renderer renderer;
    std::optional<S> preferred;
    bool https_needs_proxy;
    std::vector<S> ladder;
  };
  const std::vector<Case> cases = {
      {"plain http", plain, std::nullopt, false,
       {S::FullMetadataProxied, S::FullMetadataDirectUrl, S::SimpleMetadataProxied, S::BareUriProxied}},
      {"plain https through the proxy", plain, std::nullopt, true,
       {S::FullMetadataProxied, S::SimpleMetadataProxied, S::BareUriProxied}},
      {"remembered later rung first, once", plain, S::BareUriProxied, false,
       {S::BareUriProxied, S::FullMetadataProxied, S::FullMetadataDirectUrl, S::SimpleMetadataProxied}},
      {"bluesound", bluesound, S::FullMetadataProxied, false, {S::FullMetadataProxied, S::BluesoundHttp}},
      {"openhome only", openhome_only, std::nullopt, true,
       {S::OpenHomePlaylist, S::FullMetadataProxied, S::SimpleMetadataProxied}},
      {"linkplay ends with the LPCM rung", linkplay, std::nullopt, true,
       {S::WildcardProtocolProxied, S::SimpleMetadataProxied, S::BareUriProxied, S::LpcmWavProxied}},
      {"both endpoints: AVTransport first, OpenHome last", dual, std::nullopt, true,
       {S::FullMetadataProxied, S::SimpleMetadataProxied, S::BareUriProxied, S::OpenHomePlaylist}},
  };
  OpenHome501Counts counts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_chain(counts, c.renderer, c.preferred, c.https_needs_proxy), c.ladder);
  }
}


// A relayed track keeps the proxy, which names a dead origin, ahead of a remembered direct rung;
// an unrelayed one sends the same request once, under the proxied rung's name.
TEST(StrategyLadder, the_chain_fits_a_track_the_proxy_relays_or_hands_on_as_it_is) {
  const struct {
    const char* name;
    std::vector<S> chain;
    bool relayed;
    std::vector<S> fitted;
  } cases[] = {
      {"relayed, direct remembered", {S::FullMetadataDirectUrl, S::FullMetadataProxied, S::SimpleMetadataProxied},
       true, {S::FullMetadataProxied, S::FullMetadataDirectUrl, S::SimpleMetadataProxied}},
      {"relayed, direct in its own place", {S::FullMetadataProxied, S::FullMetadataDirectUrl, S::BareUriProxied},
       true, {S::FullMetadataProxied, S::FullMetadataDirectUrl, S::BareUriProxied}},
      {"unrelayed", {S::FullMetadataProxied, S::FullMetadataDirectUrl, S::SimpleMetadataProxied}, false,
       {S::FullMetadataProxied, S::SimpleMetadataProxied}},
      {"unrelayed, direct remembered", {S::FullMetadataDirectUrl, S::SimpleMetadataProxied, S::FullMetadataProxied},
       false, {S::FullMetadataProxied, S::SimpleMetadataProxied}},
      {"unrelayed, wildcard first", {S::WildcardProtocolProxied, S::FullMetadataDirectUrl, S::BareUriProxied}, false,
       {S::WildcardProtocolProxied, S::FullMetadataProxied, S::BareUriProxied}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = c.chain;
    fit_chain_to_track(chain, c.relayed);
    EXPECT_EQ(chain, c.fitted);
  }
}
TEST(StrategyLadder, two_openhome_501_answers_drop_the_openhome_rung_for_that_owner_only) {
  auto renderer = upnp_renderer("oh-501");
  renderer.control_url.clear();
  renderer.openhome_playlist_url = "http://192.0.2.10:49152/Playlist/control";
  OpenHome501Counts counts;
  record_openhome_501(counts, renderer.id, renderer.name);
  EXPECT_EQ(retry_chain(counts, renderer, std::nullopt, true).front(), S::OpenHomePlaylist);
  record_openhome_501(counts, renderer.id, renderer.name);
  EXPECT_EQ(retry_chain(counts, renderer, std::nullopt, true),
            (std::vector<S>{S::FullMetadataProxied, S::SimpleMetadataProxied}));
  OpenHome501Counts other_program;
  EXPECT_EQ(retry_chain(other_program, renderer, std::nullopt, true).front(), S::OpenHomePlaylist)
      << "the answers are counted by the program that saw them";
}

TEST(StrategyLadder, volumio_with_both_endpoints_never_gets_openhome) {
  auto renderer = upnp_renderer("volumio");
  renderer.name = "Volumio";
  renderer.openhome_playlist_url = "http://192.0.2.10:49152/Playlist/control";
  OpenHome501Counts counts;
  EXPECT_TRUE(should_skip_openhome_for_renderer(counts, renderer));
  renderer.control_url.clear();
  EXPECT_FALSE(should_skip_openhome_for_renderer(counts, renderer));
}

TEST(SmartError, first_matching_rule_names_the_cause) {
  const auto renderer = upnp_renderer("x");
  struct Case {
    const char* error;
    const char* starts_with;
  };
  const std::vector<Case> cases = {
      {"SetAVTransportURI failed: firewall", "Your computer's firewall is blocking 'Kitchen'"},
      {"os error 10061", "Your computer's firewall is blocking"},
      {"SetAVTransportURI failed: SOAP error 500", "Cannot play to 'Kitchen'. The device rejected the audio stream after 3"},
      {"OpenHome playback failed: 501", "Cannot play to 'Kitchen'. The OpenHome interface"},
      {"device_error: source_transcode_failed", "This file couldn't be converted"},
      {"device_error: renderer rejected stream (state=STOPPED)", "Cannot play to 'Kitchen'. The device accepted"},
      {"Strategy timed out after 12 seconds", "Cannot play to 'Kitchen'. Corvane tried 3 different connection methods"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_TRUE(playback_smart_error::smart_error_message(renderer, c.error, 3).starts_with(c.starts_with))
        << playback_smart_error::smart_error_message(renderer, c.error, 3);
  }
  const std::string firewall = playback_smart_error::smart_error_message(renderer, "firewall", 1);
  EXPECT_EQ(firewall.find("Windows"), std::string::npos) << firewall;
  EXPECT_NE(firewall.find("ufw"), std::string::npos) << firewall;
}

}  // namespace
}  // namespace corvane::playback_strategy
