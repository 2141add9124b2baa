#include "renderers/capabilities/dac_capability_db.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string>

#include "lib/icu/unicode_text.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "renderers/capabilities/verified_device_formats.hpp"

namespace corvane::dac_capability_db {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::dac_capability_db";

using Tokens = std::span<const std::string_view>;

constexpr std::string_view kQuentraListen[] = {"Central Listen Port", "Lumaflux"};
constexpr std::string_view kToppingE50[] = {"Topping E50", "E50"};
constexpr std::string_view kToppingD50[] = {"Topping D50", "D50s", "D50 III"};
constexpr std::string_view kToppingD70[] = {"Topping D70", "D70s"};
constexpr std::string_view kToppingD90[] = {"Topping D90", "D90 III", "D90SE", "D90LE"};
constexpr std::string_view kToppingD90Mqa[] = {"Topping D90 MQA", "D90 MQA"};
constexpr std::string_view kSchiitModi[] = {"Schiit Modi", "Modi 3", "Modi Multibit", "Modi+"};
constexpr std::string_view kSchiitBifrost[] = {"Schiit Bifrost", "Bifrost 2", "Bifrost"};
constexpr std::string_view kSchiitYggdrasil[] = {"Schiit Yggdrasil", "Yggdrasil", "Yggy"};
constexpr std::string_view kSchiitGungnir[] = {"Schiit Gungnir", "Gungnir"};
constexpr std::string_view kChordMojo[] = {"Chord Mojo", "Mojo"};
constexpr std::string_view kChordHugo[] = {"Chord Hugo", "Hugo 2", "Hugo TT", "Hugo"};
constexpr std::string_view kChordDave[] = {"Chord DAVE", "DAVE"};
constexpr std::string_view kChordTt2[] = {"Chord TT2", "TT2", "Chord TT 2"};
constexpr std::string_view kChordQutest[] = {"Chord Qutest", "Qutest"};
constexpr std::string_view kBenchmark[] = {"Benchmark DAC3", "DAC3 HGC", "DAC3 B", "DAC3 L"};
constexpr std::string_view kDenafrips[] = {"Denafrips", "Pontus", "Venus", "Terminator", "Ares"};
constexpr std::string_view kIfiZen[] = {"iFi Zen DAC", "Zen DAC"};
constexpr std::string_view kIfiPro[] = {"iFi Pro iDSD", "Pro iDSD", "iDSD Signature"};
constexpr std::string_view kIfiMicro[] = {"iFi micro", "micro iDSD"};
constexpr std::string_view kRme[] = {"RME ADI-2", "ADI-2 DAC", "ADI-2 Pro"};
constexpr std::string_view kSmsl[] = {"SMSL SU-9", "SMSL D400", "SMSL DO400", "SMSL SU-"};
constexpr std::string_view kGustardU26[] = {"Gustard U26", "U26"};
constexpr std::string_view kGustardDacs[] = {"Gustard X26", "Gustard X16", "Gustard A26", "Gustard R26"};
constexpr std::string_view kMytek[] = {"Mytek Brooklyn", "Mytek Manhattan", "Mytek Liberty"};
constexpr std::string_view kWeiss[] = {"Weiss DAC", "Weiss 501", "Weiss 502"};
constexpr std::string_view kFiioK[] = {"FiiO K5", "FiiO K7", "FiiO K9", "FiiO Q5"};
constexpr std::string_view kFiioK11[] = {"FiiO K11", "K11"};
constexpr std::string_view kFiioK13[] = {"FiiO K13", "K13 R2R"};
constexpr std::string_view kMcIntosh[] = {"McIntosh C53", "C53", "McIntosh DA2", "DA2"};
constexpr std::string_view kFocusrite[] = {"Focusrite", "Scarlett"};
constexpr std::string_view kMotu[] = {"MOTU", "M2", "M4"};
constexpr std::string_view kQuentra[] = {"Quentra", "Orvanta", "Clearmont"};
constexpr std::string_view kCambridge[] = {"Cambridge Audio DacMagic", "DacMagic"};
constexpr std::string_view kNad[] = {"NAD M51", "NAD D 1050"};
constexpr std::string_view kFosi[] = {"Fosi Audio", "Fosi DS1"};
constexpr std::string_view kSingxer[] = {"Singxer USB Audio 2.0", "Singxer"};

constexpr std::array<DacCapabilityEntry, 37> kTable = {{
    {"Quentra", kQuentraListen, DsdRate::Dsd128, true, false},
    {"Topping", kToppingE50, DsdRate::Dsd256, true, false},
    {"Topping", kToppingD50, DsdRate::Dsd256, true, false},
    {"Topping", kToppingD70, DsdRate::Dsd512, true, false},
    {"Topping", kToppingD90, DsdRate::Dsd512, true, false},
    {"Topping", kToppingD90Mqa, DsdRate::Dsd512, true, false},
    {"Schiit", kSchiitModi, DsdRate::Dsd64, true, false},
    {"Schiit", kSchiitBifrost, DsdRate::Dsd64, true, false},
    {"Schiit", kSchiitYggdrasil, DsdRate::Dsd64, true, false},
    {"Schiit", kSchiitGungnir, DsdRate::Dsd64, true, false},
    {"Chord", kChordMojo, DsdRate::Dsd256, true, false},
    {"Chord", kChordHugo, DsdRate::Dsd256, true, false},
    {"Chord", kChordDave, DsdRate::Dsd256, true, false},
    {"Chord", kChordTt2, DsdRate::Dsd256, true, false},
    {"Chord", kChordQutest, DsdRate::Dsd256, true, false},
    {"Benchmark", kBenchmark, DsdRate::Dsd128, true, false},
    {"Denafrips", kDenafrips, DsdRate::Dsd256, true, false},
    {"iFi", kIfiZen, DsdRate::Dsd256, true, false},
    {"iFi", kIfiPro, DsdRate::Dsd512, true, true},
    {"iFi", kIfiMicro, DsdRate::Dsd256, true, false},
    {"RME", kRme, DsdRate::Dsd256, true, false},
    {"SMSL", kSmsl, DsdRate::Dsd256, true, false},
    {"Gustard", kGustardU26, DsdRate::Dsd256, true, false},
    {"Gustard", kGustardDacs, DsdRate::Dsd256, true, false},
    {"Mytek", kMytek, DsdRate::Dsd256, true, false},
    {"Weiss", kWeiss, DsdRate::Dsd128, true, false},
    {"FiiO", kFiioK, DsdRate::Dsd256, true, false},
    {"FiiO", kFiioK11, DsdRate::Dsd256, true, false},
    {"FiiO", kFiioK13, DsdRate::Dsd256, true, false},
    {"McIntosh", kMcIntosh, DsdRate::Dsd256, true, false},
    {"Focusrite", kFocusrite, DsdRate::Dsd64, false, false},
    {"MOTU", kMotu, DsdRate::Dsd64, false, false},
    {"Quentra", kQuentra, DsdRate::Dsd128, true, false},
    {"Cambridge Audio", kCambridge, DsdRate::Dsd256, true, false},
    {"NAD", kNad, DsdRate::Dsd64, true, false},
    {"Fosi Audio", kFosi, DsdRate::Dsd256, true, false},
    {"Singxer", kSingxer, DsdRate::Dsd256, true, false},
}};

// Bytes of other scripts count as word characters: they belong to a word, never end one.
bool is_word_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
}

bool contains_as_words(std::string_view name, std::string_view token) {
  if (token.empty()) return false;
  const bool open_start = is_word_byte(token.front());
  const bool open_end = is_word_byte(token.back());
  for (auto at = name.find(token); at != std::string_view::npos; at = name.find(token, at + 1)) {
    const auto end = at + token.size();
    const bool starts_word = !open_start || at == 0 || !is_word_byte(name[at - 1]);
    const bool ends_word = !open_end || end == name.size() || !is_word_byte(name[end]);
    if (starts_word && ends_word) return true;
  }
  return false;
}

}  // namespace

std::string_view label(DsdRate rate) {
  switch (rate) {
    case DsdRate::Dsd64: return "DSD64";
    case DsdRate::Dsd128: return "DSD128";
    case DsdRate::Dsd256: return "DSD256";
    case DsdRate::Dsd512: return "DSD512";
  }
  return "DSD64";
}

std::uint32_t rate_hz(DsdRate rate) { return 2822400u << (static_cast<unsigned>(rate) - 1); }

std::span<const DacCapabilityEntry> table() { return kTable; }

const DacCapabilityEntry* lookup(std::string_view device_name) {
  const std::string name = icu::to_lower(device_name);
  for (const auto& entry : kTable) {
    for (const auto token : entry.model_tokens) {
      if (contains_as_words(name, icu::to_lower(token))) return &entry;
    }
  }
  return nullptr;
}

bool supports_dop_at_rate(verified_device_formats::VerifiedFormatStore& verified, std::string_view device_name,
                          DsdRate rate) {
  if (verified_device_formats::verified_dop_supported(verified, "", device_name, label(rate))) {
    CORVANE_LOG_INFO(kTarget, "[dac_capability] user-verified DoP override device=\"{}\" rate={}", device_name,
                     label(rate));
    return true;
  }
  const auto* entry = lookup(device_name);
  return entry != nullptr && entry->dop_supported && rate_hz(rate) <= rate_hz(entry->max_dsd_rate);
}

void log_detected_dac(std::string_view device_name) {
  nlohmann::json data;
  data["device_name"] = device_name;
  std::string message;
  if (const auto* entry = lookup(device_name)) {
    const std::string capability =
        entry->dop_supported ? "DoP up to " + std::string(label(entry->max_dsd_rate)) : "PCM only";
    CORVANE_LOG_INFO(kTarget, "[DacCapability] Detected USB DAC: {} {} ({})", entry->vendor, device_name, capability);
    message = fmt::format("[DacCapability] {} {} ({})", entry->vendor, device_name, capability);
    data["vendor"] = entry->vendor;
    data["known"] = true;
    data["dop_supported"] = entry->dop_supported;
    data["max_dsd_rate"] = label(entry->max_dsd_rate);
  } else {
    CORVANE_LOG_INFO(kTarget, "[DacCapability] Detected USB DAC: {} (unknown — defaulting to PCM)", device_name);
    message = fmt::format("[DacCapability] {} (unknown — defaulting to PCM)", device_name);
    data["known"] = false;
    data["dop_supported"] = false;
  }
  diagnostic_log::log_device_if_new(device_name, message, &data);
}

}  // namespace corvane::dac_capability_db
