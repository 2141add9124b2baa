#include "discovery/renderer_quirks.hpp"

#include <array>
#include <string>

#include "common/ascii.hpp"

namespace corvane {
namespace {

bool contains(std::string_view text, std::string_view token) { return text.find(token) != std::string_view::npos; }

}  // namespace

namespace kef_w2_volume {

bool is_w2_platform(std::string_view manufacturer, std::string_view model, std::string_view name) {
  const auto maker = ascii::lower(ascii::trim(manufacturer));
  if (!contains(maker, "kef")) return false;
  const auto joined = ascii::lower(model) + " " + ascii::lower(name) + " " + maker;
  static constexpr std::array<std::string_view, 8> kTokens = {
      "ls60", "ls50 wireless ii", "ls50wii", "ls50 wireless 2", "lsx ii", "lsxii", "lsx ii lt", "lsx iilt"};
  for (const auto token : kTokens) {
    if (contains(joined, token)) return true;
  }
  return false;
}

}  // namespace kef_w2_volume

namespace stop_for_pause {

bool renderer_uses_stop_for_pause(std::string_view name, std::string_view manufacturer, std::string_view model) {
  const auto lowered_name = ascii::lower(name);
  const auto lowered_maker = ascii::lower(manufacturer);
  const auto lowered_model = ascii::lower(model);
  return contains(lowered_name, "wiim") || contains(lowered_maker, "wiim") || contains(lowered_maker, "linkplay") ||
         contains(lowered_model, "wiim") || contains(lowered_model, "linkplay");
}

}  // namespace stop_for_pause
}  // namespace corvane
