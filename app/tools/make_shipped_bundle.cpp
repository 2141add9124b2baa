// Packages the UI bundle shipped with the application: copies the page tree beside the
// executable, gives it its PIN.json and writes the identity the application compiles in.
//
//   make-shipped-bundle SOURCE_TREE DESTINATION_TREE IDENTITY_HEADER GIT_SHA RELEASED_UNIX
//
// RELEASED_UNIX: the tree's release date in Unix seconds, or "-" for none.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/time.hpp"
#include "net/backend_origin.hpp"
#include "ui_bundle/bundle_tree.hpp"

namespace {

// The entry script: the one "index-*.js" in assets.
std::string entry_script_name(const std::filesystem::path& tree) {
  std::string found;
  for (const auto& entry : std::filesystem::directory_iterator(tree / "assets")) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("index-") || !name.ends_with(".js")) continue;
    if (!found.empty()) return {};
    found = name;
  }
  return found;
}

// RFC 3339 in UTC for a text of whole Unix seconds; nothing for any other text.
std::optional<std::string> release_date(std::string_view unix_seconds) {
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(unix_seconds.data(), unix_seconds.data() + unix_seconds.size(), seconds);
  if (error != std::errc() || end != unix_seconds.data() + unix_seconds.size() || seconds < 0) return std::nullopt;
  return corvane::time::rfc3339_utc_seconds(corvane::time::SystemTime{std::chrono::seconds(seconds)});
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc != 6) {
    std::fprintf(stderr, "usage: make-shipped-bundle SOURCE_TREE DESTINATION_TREE IDENTITY_HEADER GIT_SHA RELEASED_UNIX\n");
    return 2;
  }
  const std::filesystem::path source = argv[1];
  const std::filesystem::path destination = argv[2];
  const std::filesystem::path header = argv[3];
  const std::string git_sha = argv[4];
  std::optional<std::string> released_at;
  if (std::string_view(argv[5]) != "-") {
    released_at = release_date(argv[5]);
    if (!released_at) {
      std::fprintf(stderr, "RELEASED_UNIX is neither whole Unix seconds nor \"-\": %s\n", argv[5]);
      return 2;
    }
  }

  std::error_code error;
  std::filesystem::remove_all(destination, error);
  std::filesystem::create_directories(destination.parent_path(), error);
  std::filesystem::create_directories(header.parent_path(), error);
  std::filesystem::copy(source, destination, std::filesystem::copy_options::recursive, error);
  if (error) {
    std::fprintf(stderr, "copy %s: %s\n", source.c_str(), error.message().c_str());
    return 1;
  }
  const std::string entry = entry_script_name(destination);
  auto digest = ui_bundle_update::tree_sha256(destination);
  if (entry.empty() || !digest) {
    std::fprintf(stderr, "%s is not a bundle tree with one assets/index-*.js\n", source.c_str());
    return 1;
  }

  nlohmann::ordered_json pin;
  pin["git_sha"] = git_sha;
  pin["bundle_hash"] = entry;
  pin["pages_deployment_id"] = nullptr;
  pin["source"] = backend_origin::kDefaultWebOrigin;
  pin["tree_sha256"] = digest->tree_sha256;
  pin["released_at"] = released_at ? nlohmann::ordered_json(*released_at) : nlohmann::ordered_json();
  const std::string pin_text = pin.dump(2) + "\n";
  const std::string identity =
      "#pragma once\n"
      "// Written by make-shipped-bundle: the identity of the UI bundle packaged with this build.\n\n"
      "#include <string_view>\n\n"
      "namespace corvane::ui_bundle::shipped {\n\n"
      "inline constexpr std::string_view kGitSha = \"" + git_sha + "\";\n"
      "inline constexpr std::string_view kEntryScript = \"" + entry + "\";\n"
      "inline constexpr std::string_view kTreeSha256 = \"" + digest->tree_sha256 + "\";\n"
      "// RFC 3339; empty when the build had no date for the tree.\n"
      "inline constexpr std::string_view kReleasedAt = \"" + released_at.value_or("") + "\";\n"
      "inline constexpr std::string_view kPinJson = R\"corvane_pin(" + pin_text + ")corvane_pin\";\n\n"
      "}  // namespace corvane::ui_bundle::shipped\n";
  if (Status written = fs::write_file_atomic(destination / "PIN.json", pin_text); !written) {
    std::fprintf(stderr, "PIN.json: %s\n", written.error().message.c_str());
    return 1;
  }
  if (Status written = fs::write_file_atomic(header, identity); !written) {
    std::fprintf(stderr, "%s: %s\n", header.c_str(), written.error().message.c_str());
    return 1;
  }
  return 0;
}
