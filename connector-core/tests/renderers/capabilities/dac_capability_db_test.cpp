#include "renderers/capabilities/dac_capability_db.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "renderers/capabilities/verified_device_formats.hpp"
#include "support/discovery_log_capture.hpp"
#include "support/log_test_support.hpp"

namespace corvane::dac_capability_db {
namespace {

// The row a name finds, by its position in the table (1-based); 0 for none.
int row_of(std::string_view name) {
  const auto* entry = lookup(name);
  if (entry == nullptr) return 0;
  return static_cast<int>(entry - table().data()) + 1;
}

TEST(DacCapabilityDb, names_find_the_first_row_with_a_whole_word_token) {
  ASSERT_EQ(table().size(), 37u);
  struct Case {
    const char* name;
    int row;
  };
  const Case cases[] = {
      {"TOPPING E50", 2},
      {"Topping D90 MQA", 5},  // "Topping D90" of row 5 comes before row 6
      {"Topping L30", 0},
      {"Quentra Orvanta USB", 33},
      {"Quentra Lumaflux", 1},
      {"Chord DAVE", 13},
      {"Denafrips Ares II", 17},
      {"McIntosh DA2", 30},
      {"MOTU M2", 32},
      {"SMSL SU-10", 22},      // a token ending in "-" is a prefix
      {"Schiit Modi+", 7},
      {"iFi Pro iDSD", 19},
      {"Scarlett 2i2 USB", 31},
      // Short tokens inside unrelated names match nothing.
      {"Davey's Speaker", 0},
      {"Squares Audio Interface", 0},
      {"Venusian Labs DAC", 0},
      {"DA200 Receiver", 0},
      {"M2Tech Young", 0},
      {"Hugoboss Hub", 0},
      {"", 0},
  };
  for (const auto& test : cases) EXPECT_EQ(row_of(test.name), test.row) << test.name;
}

class DacDopTest : public log_test::TempDirTest {};

TEST_F(DacDopTest, dop_follows_the_table_unless_the_user_verified_the_rate) {
  verified_device_formats::VerifiedFormatStore verified(root_);
  struct Case {
    const char* name;
    DsdRate rate;
    bool dop;
  };
  const Case table_cases[] = {
      {"iFi Pro iDSD", DsdRate::Dsd256, true}, {"iFi Pro iDSD", DsdRate::Dsd512, true},
      {"Chord Mojo", DsdRate::Dsd256, true},   {"Chord Mojo", DsdRate::Dsd512, false},
      {"Focusrite Scarlett", DsdRate::Dsd64, false}, {"Unknown DAC", DsdRate::Dsd64, false},
  };
  for (const auto& test : table_cases) {
    EXPECT_EQ(supports_dop_at_rate(verified, test.name, test.rate), test.dop) << test.name << " " << label(test.rate);
  }
  ASSERT_TRUE(verified.save({"name:unknown dac", 352800, 24, "dop", std::nullopt, "DSD128"}));
  ASSERT_TRUE(verified.save({"name:benchmark dac3 b", 705600, 24, "dop", std::nullopt, "DSD512"}));
  EXPECT_TRUE(supports_dop_at_rate(verified, "Unknown DAC", DsdRate::Dsd128));
  EXPECT_FALSE(supports_dop_at_rate(verified, "Unknown DAC", DsdRate::Dsd64));
  EXPECT_TRUE(supports_dop_at_rate(verified, "Benchmark DAC3 B", DsdRate::Dsd512));
  EXPECT_TRUE(supports_dop_at_rate(verified, "Benchmark DAC3 B", DsdRate::Dsd64));
  EXPECT_TRUE(supports_dop_at_rate(verified, "Benchmark DAC3 B", DsdRate::Dsd128));
  EXPECT_FALSE(supports_dop_at_rate(verified, "Benchmark DAC3 B", DsdRate::Dsd256));
  EXPECT_EQ(rate_hz(DsdRate::Dsd512), 22579200u);
}

TEST(DacCapabilityDb, detection_logs_each_time_and_beacons_once_per_device) {
  discovery_test::text_log_path();
  auto text = discovery_test::watch_text_log();
  auto beacons = discovery_test::watch_diagnostic_log();
  const std::string unknown = "Mystery DAC " + std::to_string(::getpid());
  log_detected_dac(unknown);
  log_detected_dac(unknown);
  log_detected_dac("Scarlett Solo " + std::to_string(::getpid()));
  EXPECT_EQ(text.lines_with("[DacCapability] Detected USB DAC: " + unknown + " (unknown — defaulting to PCM)").size(),
            2u);
  const auto unknown_beacons = beacons.lines_with("[DacCapability] " + unknown + " (unknown — defaulting to PCM)");
  ASSERT_EQ(unknown_beacons.size(), 1u);
  const auto unknown_data = nlohmann::json::parse(unknown_beacons[0])["data"];
  EXPECT_EQ(unknown_data, (nlohmann::json{{"device_name", unknown}, {"dop_supported", false}, {"known", false}}));
  const auto known = beacons.lines_with("[DacCapability] Focusrite Scarlett Solo");
  ASSERT_EQ(known.size(), 1u);
  EXPECT_TRUE(known[0].find("(PCM only)") != std::string::npos) << known[0];
  const auto known_data = nlohmann::json::parse(known[0])["data"];
  EXPECT_EQ(known_data["dop_supported"], false);
  EXPECT_EQ(known_data["max_dsd_rate"], "DSD64");
  EXPECT_EQ(known_data["vendor"], "Focusrite");
}

}  // namespace
}  // namespace corvane::dac_capability_db
