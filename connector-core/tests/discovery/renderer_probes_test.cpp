#include "discovery/renderer_probes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "registry/raat_code_signing.hpp"
#include "renderers/program_probes.hpp"
#include "renderers/raat/raat_discovery_probe.hpp"
#include "renderers/upnp/sink_protocol_probe.hpp"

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

}  // namespace
}  // namespace corvane::upnp
