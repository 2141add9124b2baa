#pragma once
// Vendor tests that discovery applies to every described device: which speakers have the
// KEF W2 platform's own volume road, and which renderers pause by Stop.

#include <string_view>

namespace corvane::kef_w2_volume {

// A KEF speaker of the W2 platform (LS50 Wireless II, LSX II (LT), LS60), recognised from the
// manufacturer, model and friendly name.
bool is_w2_platform(std::string_view manufacturer, std::string_view model, std::string_view name);

}  // namespace corvane::kef_w2_volume

namespace corvane::stop_for_pause {

// WiiM and LinkPlay renderers, which pause by Stop with a latched position.
bool renderer_uses_stop_for_pause(std::string_view name, std::string_view manufacturer, std::string_view model);

}  // namespace corvane::stop_for_pause
