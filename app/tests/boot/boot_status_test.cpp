#include "boot/boot_status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::boot_status {
namespace {

TEST(BootStatus, every_phase_has_its_name_message_and_payload) {
  struct Case {
    BootStatusPhase phase;
    std::string_view name;
    std::string_view message;
  };
  const Case cases[] = {
      {BootStatusPhase::Starting, "starting", "Starting\u2026"},
      {BootStatusPhase::CheckingLibrary, "checking_library", "Checking library\u2026"},
      {BootStatusPhase::LoadingSources, "loading_sources", "Loading library sources\u2026"},
      {BootStatusPhase::LoadingInterface, "loading_interface", "Loading interface\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phase_named(c.name), c.phase);
    const auto payload = nlohmann::json::parse(boot_status_payload(c.phase));
    EXPECT_EQ(payload, (nlohmann::json{{"phase", c.name}, {"message", c.message}}));
  }
  EXPECT_EQ(phase_message(BootStatusPhase::Starting).size(), 11u);
  EXPECT_FALSE(phase_named("service_repair"));
}

}  // namespace
}  // namespace corvane::boot_status
