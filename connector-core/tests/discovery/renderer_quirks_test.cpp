#include "discovery/renderer_quirks.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(VendorTests, kef_w2_platform_needs_the_maker_and_a_w2_model_token) {
  struct Case {
    std::string_view manufacturer, model, name;
    bool w2;
  };
  const Case cases[] = {
      {"KEF", "LS50 Wireless II", "Living Room", true},
      {"  kef  ", "LSX II LT", "Desk", true},
      {"KEF", "", "My LS60", true},  // the token may stand in the friendly name
      {"KEF", "LS50 Wireless", "Den", false},  // the first generation has no W2 volume road
      {"Acme", "LS60", "LS60 copy", false},    // a W2 token without the maker
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kef_w2_volume::is_w2_platform(c.manufacturer, c.model, c.name), c.w2)
        << c.manufacturer << " / " << c.model << " / " << c.name;
  }
}

TEST(VendorTests, stop_for_pause_renderers_are_wiim_and_linkplay) {
  struct Case {
    std::string_view name, manufacturer, model;
    bool stop_for_pause;
  };
  const Case cases[] = {
      {"WiiM Pro", "", "", true},
      {"Kitchen", "Linkplay Technology", "", true},
      {"Kitchen", "", "WiiM Mini", true},
      {"LinkPlay speaker", "Acme", "A1", false},  // the name counts for "wiim" only
      {"Kitchen", "Acme", "A1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stop_for_pause::renderer_uses_stop_for_pause(c.name, c.manufacturer, c.model), c.stop_for_pause)
        << c.name << " / " << c.manufacturer << " / " << c.model;
  }
}

}  // namespace
}  // namespace corvane
