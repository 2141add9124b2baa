#include "discovery/renderer_probes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "playback/playback_areas.hpp"
#include "registry/raat_code_signing.hpp"
#include "registry/registry_listener.hpp"
#include "renderers/program_probes.hpp"
#include "renderers/raat/raat_discovery_probe.hpp"
#include "renderers/upnp/sink_protocol_probe.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::upnp {
namespace {

constexpr std::string_view kRaatNames =
    "discover_raat_port, probe_raat_volume, load_script_rejected_invalid_code_signature, "
    "note_invalid_code_signature_host";

TEST(RendererProbes, a_probe_not_registered_is_named_in_the_error_in_order) {
  const auto signing = std::make_shared<raat_code_signing::CodeSigningRecords>();
  struct Case {
    bool sink;
    bool raat;
    std::string error;  // empty: complete
  };
  const Case cases[] = {
      {false, false, "renderer probe services incomplete: get_protocol_info, " + std::string(kRaatNames)},
      {true, false, "renderer probe services incomplete: " + std::string(kRaatNames)},
      {false, true, "renderer probe services incomplete: get_protocol_info"},
      {true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    RendererProbes probes;
    if (c.sink) probes.register_sink_protocol_probe(std::make_shared<SoapSinkProtocolProbe>());
    if (c.raat) probes.register_raat_probe(std::make_shared<raat::RaatClientProbe>(signing));
    const auto complete = probes.check_complete();
    EXPECT_EQ(complete ? std::string() : complete.error().message, c.error);
    EXPECT_EQ(probes.sink_protocols() != nullptr, c.sink);
    EXPECT_EQ(probes.raat() != nullptr, c.raat);
  }
}

TEST(RendererProbes, the_program_registers_every_probe_and_notes_refusals_in_its_records) {
  const auto signing = std::make_shared<raat_code_signing::CodeSigningRecords>();
  const auto probes = program_renderer_probes(signing);
  EXPECT_TRUE(probes.check_complete());
  ASSERT_NE(probes.raat(), nullptr);
  EXPECT_TRUE(probes.raat()->load_script_rejected_invalid_code_signature("load_script failed: InvalidCodeSignature"));
  probes.raat()->note_invalid_code_signature_host("10.0.0.7");
  auto hosts = signing->invalid_sig_hosts.lock();
  EXPECT_EQ(*hosts, std::vector<std::string>{"10.0.0.7"});
}

TEST(RendererProbes, a_program_builds_its_probes_once_noting_refusals_in_its_own_records) {
  const auto state_of = [] {
    return std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, registry::registry_without_listeners(),
                                                          playback::playback_without_parts(),
                                                          transport::transport_without_parts());
  };
  const auto state = state_of();
  const auto other = state_of();
  const auto& probes = program_renderer_probes_of(*state);
  EXPECT_TRUE(probes.check_complete());
  EXPECT_EQ(program_renderer_probes_of(*state).raat(), probes.raat());
  EXPECT_EQ(program_renderer_probes_of(*state).sink_protocols(), probes.sink_protocols());
  EXPECT_NE(program_renderer_probes_of(*other).raat(), probes.raat());

  probes.raat()->note_invalid_code_signature_host("10.0.0.7");
  EXPECT_EQ(*raat_code_signing::records_of(*state)->invalid_sig_hosts.lock(), std::vector<std::string>{"10.0.0.7"});
  EXPECT_TRUE(raat_code_signing::records_of(*other)->invalid_sig_hosts.lock()->empty());
}

}  // namespace
}  // namespace corvane::upnp
