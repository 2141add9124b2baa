#include "command_args.hpp"
#include "common/runtime.hpp"
#include "commands/command_bodies.hpp"
#include "renderers/capabilities/verified_device_formats.hpp"

namespace corvane::app::commands {

void save_device_verified_format(CommandInvocation& invocation) {
  verified_device_formats::VerifiedDeviceFormat format;
  auto device_key = required_arg<std::string>(invocation, "deviceKey");
  if (!device_key) return invocation.answer.reject(device_key.error().message);
  auto sample_rate = required_arg<std::uint32_t>(invocation, "sampleRate");
  if (!sample_rate) return invocation.answer.reject(sample_rate.error().message);
  auto bit_depth = required_arg<std::uint32_t>(invocation, "bitDepth");
  if (!bit_depth) return invocation.answer.reject(bit_depth.error().message);
  auto format_type = required_arg<std::string>(invocation, "formatType");
  if (!format_type) return invocation.answer.reject(format_type.error().message);
  auto layout = optional_arg<std::string>(invocation, "layout");
  if (!layout) return invocation.answer.reject(layout.error().message);
  auto dsd_rate = optional_arg<std::string>(invocation, "dsdRate");
  if (!dsd_rate) return invocation.answer.reject(dsd_rate.error().message);
  format = {std::move(*device_key), *sample_rate, *bit_depth, std::move(*format_type), std::move(*layout),
            std::move(*dsd_rate)};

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
