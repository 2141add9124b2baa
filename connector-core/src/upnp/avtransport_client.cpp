#include "upnp/avtransport_client.hpp"

#include <fmt/format.h>

#include "upnp/soap/action.hpp"

namespace corvane::upnp {

Result<std::string> AvTransportClient::run(std::string_view action, std::string_view further_arguments) const {
  // The polls name only the instance: they send the constant as it is.
  if (further_arguments.empty()) return run_action_(action, kInstanceArgument);
  std::string arguments;
  arguments.reserve(kInstanceArgument.size() + further_arguments.size());
  arguments.append(kInstanceArgument).append(further_arguments);
  return run_action_(action, arguments);
}

Result<std::string> AvTransportClient::set_av_transport_uri(std::string_view uri, std::string_view escaped_metadata) const {
  return run("SetAVTransportURI", fmt::format("<CurrentURI>{}</CurrentURI><CurrentURIMetaData>{}</CurrentURIMetaData>",
                                              soap::escape_xml(uri), escaped_metadata));
}

Result<std::string> AvTransportClient::set_next_av_transport_uri(std::string_view uri,
                                                                 std::string_view escaped_metadata) const {
  return run("SetNextAVTransportURI",
             fmt::format("<NextURI>{}</NextURI><NextURIMetaData>{}</NextURIMetaData>", soap::escape_xml(uri), escaped_metadata));
}

Result<std::string> AvTransportClient::play() const { return run("Play", "<Speed>1</Speed>"); }

Result<std::string> AvTransportClient::pause() const { return run("Pause"); }

Result<std::string> AvTransportClient::stop() const { return run("Stop"); }

Result<std::string> AvTransportClient::seek_rel_time(std::string_view target) const {
  return run("Seek", fmt::format("<Unit>REL_TIME</Unit><Target>{}</Target>", soap::escape_xml(target)));
}

Result<std::string> AvTransportClient::get_transport_info() const { return run("GetTransportInfo"); }

Result<std::string> AvTransportClient::get_position_info() const { return run("GetPositionInfo"); }

}  // namespace corvane::upnp
