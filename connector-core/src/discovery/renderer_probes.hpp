#pragma once
// The probes turning a description into a renderer asks of the protocol drivers beside
// discovery: a ConnectionManager's Sink protocols (the UPnP driver) and a RAAT device's port and
// volume script, with the code-signing refusals it learns (the RAAT driver). Each program
// registers the probes it has when it is built; a fetch with a probe not registered fails
// naming it instead of guessing an answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.hpp"
#include "common/result.hpp"

namespace corvane::upnp {

using Cancellation = std::shared_ptr<CancellationToken>;

// Called on a capability probe's own thread (several fetches may call at once); blocks for its
// request.
class SinkProtocolProbe {
 public:
  virtual ~SinkProtocolProbe() = default;

  // The Sink protocolInfo texts of a ConnectionManager control URL.
  virtual Result<std::vector<std::string>> get_protocol_info(const std::string& connection_manager_url,
                                                             const Cancellation& cancellation) const = 0;
};

// Called on a capability probe's own thread (several fetches may call at once); the port search
// and the volume read block for their requests.
class RaatProbe {
 public:
  virtual ~RaatProbe() = default;

  virtual std::optional<std::uint16_t> discover_raat_port(const std::string& ip,
                                                          const Cancellation& cancellation) const = 0;
  // Success, or an error whose text says why.
  virtual Status probe_raat_volume(const std::string& ip, std::uint16_t port,
                                   const Cancellation& cancellation) const = 0;
  // Whether a failed volume read's text is the device refusing the script for its signature.
  virtual bool load_script_rejected_invalid_code_signature(std::string_view error_text) const = 0;
  virtual void note_invalid_code_signature_host(const std::string& ip) const = 0;
};

// The probes one program registered; copies share them.
class RendererProbes {
 public:
  void register_sink_protocol_probe(std::shared_ptr<const SinkProtocolProbe> probe);
  void register_raat_probe(std::shared_ptr<const RaatProbe> probe);

  // Null when not registered.
  const SinkProtocolProbe* sink_protocols() const { return sink_protocols_.get(); }
  const RaatProbe* raat() const { return raat_.get(); }

  // The names of what a missing probe answers, in the order above; empty when all are
  // registered.
  std::vector<std::string_view> missing() const;
  // The error "renderer probe services incomplete: <names>" when a probe is missing.
  Status check_complete() const;

 private:
  std::shared_ptr<const SinkProtocolProbe> sink_protocols_;
  std::shared_ptr<const RaatProbe> raat_;
};

// Records one rejected device in the current discovery cycle's summary; the rejection log
// classifies the message into its reason.
using RejectionSink = std::function<void(std::string_view message, std::string_view location)>;

}  // namespace corvane::upnp
