#include "upnp/rendering_control_client.hpp"

#include <fmt/format.h>

namespace corvane::upnp {
namespace {

constexpr std::string_view kMasterChannelArguments = "<InstanceID>0</InstanceID><Channel>Master</Channel>";
static_assert(kMasterChannelArguments.starts_with(kInstanceArgument));

std::string master_channel_arguments(std::string_view further_arguments) {
  return fmt::format("{}{}", kMasterChannelArguments, further_arguments);
}

}  // namespace

// Polled: the constant as it is.
Result<std::string> RenderingControlClient::get_volume() const { return run_action_("GetVolume", kMasterChannelArguments); }

Result<std::string> RenderingControlClient::set_volume(unsigned volume) const {
  return run_action_("SetVolume", master_channel_arguments(fmt::format("<DesiredVolume>{}</DesiredVolume>", volume)));
}

}  // namespace corvane::upnp
