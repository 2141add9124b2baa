#include "upnp/rendering_control_client.hpp"

#include <fmt/format.h>

namespace corvane::upnp {
namespace {

std::string master_channel_arguments(std::string_view further_arguments) {
  return fmt::format("{}<Channel>Master</Channel>{}", kInstanceArgument, further_arguments);
}

}  // namespace

Result<std::string> RenderingControlClient::get_volume() const {
  return run_action_("GetVolume", master_channel_arguments(""));
}

Result<std::string> RenderingControlClient::set_volume(unsigned volume) const {
  return run_action_("SetVolume", master_channel_arguments(fmt::format("<DesiredVolume>{}</DesiredVolume>", volume)));
}

}  // namespace corvane::upnp
