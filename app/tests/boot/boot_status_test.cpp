#include "boot/boot_status.hpp"

#include <stdlib.h>

#include <filesystem>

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

TEST(BootStatus, each_app_keeps_its_own_last_phase) {
  char pattern[] = "/tmp/corvane-boot-status-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path data = pattern;
  const auto build_app = [&] { return platform::shell::Builder("com.quentra.corvane.test").data_dir(data).build(); };
  {
    auto first = build_app();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(last_boot_phase(first->handle()), std::nullopt);
    set_phase(first->handle(), BootStatusPhase::CheckingLibrary);
    set_phase(first->handle(), BootStatusPhase::LoadingSources);
    EXPECT_EQ(last_boot_phase(first->handle()), BootStatusPhase::LoadingSources);
  }
  {
    // A later app starts with no phase of its own: the first one's is not shown to its page.
    auto second = build_app();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(last_boot_phase(second->handle()), std::nullopt);
  }
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace corvane::boot_status
