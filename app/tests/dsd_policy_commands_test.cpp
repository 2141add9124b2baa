#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "command_handler.hpp"
#include "commands/command_bodies.hpp"
#include "command_table.hpp"
#include "renderers/capabilities/dac_capability_db.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::app {
namespace {

struct PolicyAnswer {
  bool resolved = false;
  std::string text;  // the JSON value as sent, key order included
};

class DsdPolicyCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { state_ = state::new_state(corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()); }

  PolicyAnswer call(const std::string& name, const std::string& args_json) {
    PolicyAnswer answer;
    CommandContext context;
    context.state = state_;
    route_command(name, args_json, AnswerChannel([&](bool resolved, std::string json) {
                    answer = {resolved, std::move(json)};
                  }),
                  context);
    return answer;
  }

  void add_renderer(const std::string& id, const std::string& transport_type) {
    auto locked = state_->lock();
    renderer::Renderer renderer;
    renderer.id = id;
    renderer.transport_type = transport_type;
    (*locked)->renderers[id] = renderer;
  }

  std::shared_ptr<app_state_lock::AppStateLock> state_;
};

TEST_F(DsdPolicyCommandsTest, DacCapabilityAnswersTheTableRowOrTheUnknownForm) {
  const auto unknown = call("get_dac_capability", R"({"deviceName":""})");
  EXPECT_TRUE(unknown.resolved);
  EXPECT_EQ(unknown.text,
            R"({"dop_support":false,"known":false,"max_dsd_rate":null,"native_usb_dsd":false,"vendor":null,)"
            R"("windows_exclusive_dop":true})");

  const auto& row = dac_capability_db::table().front();
  std::string token(row.model_tokens.front());
  for (char& c : token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string name = "USB " + token + " Audio";
  const auto known = nlohmann::json::parse(call("get_dac_capability", nlohmann::json{{"deviceName", name}}.dump()).text);
  EXPECT_EQ(known, (nlohmann::json{{"dop_support", row.dop_supported},
                                   {"known", true},
                                   {"max_dsd_rate", std::string(dac_capability_db::label(row.max_dsd_rate))},
                                   {"native_usb_dsd", row.native_usb_dsd},
                                   {"vendor", std::string(row.vendor)},
                                   {"windows_exclusive_dop", true}}));
  EXPECT_FALSE(call("get_dac_capability", "{}").resolved);
}

TEST_F(DsdPolicyCommandsTest, UiPolicyShowsThePickerOnlyForTheComputersOwnOutput) {
  const std::string network =
      R"x({"showFormatPicker":false,"hint":"Network zones use automatic DSD routing (native, DoP, or converted PCM). )x"
      "Use Settings \u2192 DSD \u2192 force PCM to skip DoP/native on the next play.\"}";
  add_renderer("usb", "local-native");
  add_renderer("shouty", "Local-Native");
  EXPECT_EQ(call("get_renderer_dsd_ui_policy", R"({"rendererId":"usb"})").text,
            R"({"showFormatPicker":true,"hint":"Choose native DSD or DoP for this USB DAC."})");
  EXPECT_EQ(call("get_renderer_dsd_ui_policy", R"({"rendererId":"shouty"})").text, network);
  EXPECT_EQ(call("get_renderer_dsd_ui_policy", R"({"rendererId":"nobody"})").text, network);
  EXPECT_TRUE(command_admitted("get_renderer_dsd_ui_policy"));
}

TEST_F(DsdPolicyCommandsTest, UsbDriverStatusIsFixedButWantsTheName) {
  const auto answer = call("check_usb_driver_status", R"({"deviceName":"Any"})");
  EXPECT_TRUE(answer.resolved);
  EXPECT_EQ(answer.text, R"x({"driver_name":"Linux USB Audio Class (native)","has_driver":true,)x"
                         R"x("needs_install":false,"vendor_url":null})x");
  const auto missing = call("check_usb_driver_status", "{}");
  EXPECT_FALSE(missing.resolved);
  EXPECT_EQ(nlohmann::json::parse(missing.text),
            "invalid args `deviceName` for command `check_usb_driver_status`: command check_usb_driver_status "
            "missing required key deviceName");
}

TEST_F(DsdPolicyCommandsTest, PoisonedStateRejectsThePolicy) {
  try {
    auto locked = state_->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("get_renderer_dsd_ui_policy", R"({"rendererId":"x"})").text,
            R"("poisoned lock: another task failed inside")");
  // The rate still resolves, without the session look-up.
  EXPECT_EQ(commands::resolve_dsd_sample_rate_hz(176400, "http://h/stream/x/t/1", *state_), 2822400u);
}

TEST_F(DsdPolicyCommandsTest, OnlyTheFourDsdRatesPassThrough) {
  {
    auto locked = state_->lock();
    (*locked)->proxy_sessions = std::make_shared<PoisonMutex<state::ProxySessionMap>>();
    (*(*locked)->proxy_sessions->lock())["sess"] =
        proxy_session::ProxySession::local_file("/music/a.dsf", proxy_session::StreamConsumer::Browser);
  }
  for (const std::uint32_t rate : {2822400u, 5644800u, 11289600u, 22579200u}) {
    EXPECT_EQ(commands::resolve_dsd_sample_rate_hz(rate, "", *state_), rate);
  }
  for (const std::uint32_t rate : {0u, 44100u, 176400u, 2822401u}) {
    EXPECT_EQ(commands::resolve_dsd_sample_rate_hz(rate, "http://127.0.0.1:8888/stream/sess/t/1", *state_), 2822400u);
  }
}

}  // namespace
}  // namespace corvane::app
