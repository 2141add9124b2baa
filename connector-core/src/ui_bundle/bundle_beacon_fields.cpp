#include "ui_bundle/bundle_beacon_fields.hpp"

#include <string>

namespace corvane::ui_bundle {

nlohmann::json bundle_beacon_fields(std::string_view mode, const ui_bundle_update::UiPin& pin,
                                    const ShippedBundleIdentity& shipped) {
  const bool is_shipped = pin.git_sha == shipped.git_sha && pin.tree_sha256 == shipped.tree_sha256;
  const auto pin_names = [&shipped](std::string_view value) {
    return shipped.pin_json.find(value) != std::string_view::npos;
  };
  const bool shipped_pin_ok =
      pin_names(shipped.git_sha) && pin_names(shipped.entry_script) && pin_names(shipped.tree_sha256);
  return nlohmann::json{{"ui_bundle_mode", std::string(mode)},
                        {"ui_bundle_git_sha", pin.git_sha},
                        {"ui_bundle_hash", pin.bundle_hash},
                        {"ui_bundle_tree_sha256", pin.tree_sha256},
                        {"ui_bundle_source", is_shipped ? "shipped" : "updated"},
                        {"ui_bundle_shipped_pin_ok", shipped_pin_ok}};
}

}  // namespace corvane::ui_bundle
