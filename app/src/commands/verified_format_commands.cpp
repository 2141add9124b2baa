#include "command_args.hpp"
#include "common/runtime.hpp"
#include "commands/command_bodies.hpp"
#include "renderers/capabilities/verified_device_formats.hpp"

namespace corvane::app::commands {

void save_device_verified_format(CommandInvocation& invocation, const CommandArgs& args) {
  verified_device_formats::VerifiedDeviceFormat format{.device_key = args.get<std::string>("deviceKey"),
                                                       .sample_rate = args.get<std::uint32_t>("sampleRate"),
                                                       .bit_depth = args.get<std::uint32_t>("bitDepth"),
                                                       .format_type = args.get<std::string>("formatType"),
                                                       .layout = args.find<std::string>("layout"),
                                                       .dsd_rate = args.find<std::string>("dsdRate")};

  // The save writes a file under the store's lock: it belongs on the blocking pool.
  if (!invocation.context.state) return invocation.answer.reject(kNoStateText);
  auto save = [format = std::move(format), state = invocation.context.state, answer = invocation.answer]() mutable {
    const auto saved = verified_device_formats::verified_formats_of(*state).save(std::move(format));
    if (saved) answer.resolve(nullptr);
    else answer.reject(saved.error().message);
  };
  if (invocation.context.runtime) invocation.context.runtime->post_blocking(std::move(save), invocation.name);
  else save();
}

}  // namespace corvane::app::commands
