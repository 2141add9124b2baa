// The release host: the signed pin of the published UI bundle and that bundle's files.
//
//   /ui-pin        the published tree's PIN.json with "source" set to the release origin, its
//                  Ed25519 signature (Base64) in X-Corvane-Pin-Signature
//   /, /PATH       the files of the published tree (--release-tree); "/" is index.html
//
//   /current       the release manifest of the channel asked for, its frontend record taken
//                  from the published tree's pin, signed like the pin in
//                  X-Corvane-Manifest-Signature
//
// The fault set by /_control/release?fault=K holds for every request until set to "none":
// on the pin and the manifest 404, 500, silence, duplicate_keys (a correctly signed body
// naming git_sha twice), bad_signature, no_signature; pin_missing (the pin alone answers
// 404); on the entry script tampered (one byte more than the pin's tree), no_commit_id (the
// commit id blanked out), oversize (40 MiB + 1) and endless (a chunked body that never ends);
// on index.html many_files (it names 401 more files, each answered).

#include <fstream>
#include <sstream>

#include "cloud.hpp"
#include "common/base64.hpp"
#include "lib/openssl/ed25519.hpp"

namespace corvane::fake_cloud {
namespace {

constexpr std::size_t kOversizeBytes = 40 * 1024 * 1024 + 1;

std::optional<std::string> read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string content_type_of(const std::string& path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

std::string text_member(const nlohmann::ordered_json& object, const char* key, const char* fallback) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string(fallback);
}

void blank_out(std::string& text, const std::string& word) {
  for (auto at = text.find(word); !word.empty() && at != std::string::npos; at = text.find(word, at)) {
    text.replace(at, word.size(), std::string(word.size(), 'x'));
  }
}

}  // namespace

bool is_release_fault(const std::string& kind) {
  for (const char* known : {"none", "404", "500", "silence", "duplicate_keys", "bad_signature", "no_signature", "pin_missing",
                            "tampered", "no_commit_id", "oversize", "endless", "many_files"}) {
    if (kind == known) return true;
  }
  return false;
}

void Cloud::set_release_fault(std::string kind) {
  const std::lock_guard lock(mutex_);
  release_fault_ = std::move(kind);
}

std::string Cloud::release_fault() {
  const std::lock_guard lock(mutex_);
  return release_fault_;
}

std::optional<nlohmann::ordered_json> Cloud::published_pin() const {
  const auto text = read_whole(config_.release_tree / "PIN.json");
  if (!text) return std::nullopt;
  auto pin = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (!pin.is_object()) return std::nullopt;
  pin["source"] = config_.release_origin;
  return pin;
}

Reply Cloud::answer_pin(const std::string& fault) {
  if (fault == "404" || fault == "pin_missing") return json_reply(404, {{"error", "no pin"}});
  if (auto common = common_fault_reply(fault)) return *common;
  const auto pin = published_pin();
  if (!pin) return json_reply(404, {{"error", "no published tree"}});
  std::string body = pin->dump(2);
  if (fault == "duplicate_keys") body = "{\"git_sha\": \"" + pin->value("git_sha", "") + "\", " + body.substr(1);
  auto signature = openssl::ed25519_sign(config_.pin_private_key, body);
  if (!signature) return json_reply(500, {{"error", signature.error().message}});
  if (fault == "bad_signature") (*signature)[0] = static_cast<char>((*signature)[0] ^ 0x01);
  Reply reply{Reply::Kind::answer, 200, "application/json", body};
  if (fault != "no_signature") reply.headers.emplace_back("X-Corvane-Pin-Signature", base64::encode(*signature));
  return reply;
}

Reply Cloud::answer_manifest(const std::string& channel, const std::string& fault) {
  if (fault == "404") return json_reply(404, {{"error", "no current manifest"}});
  if (auto common = common_fault_reply(fault)) return *common;
  const auto pin = published_pin();
  if (!pin) return json_reply(404, {{"error", "no published tree"}});
  const nlohmann::ordered_json manifest{
      {"version", "2026.12.1"},
      {"channel", channel},
      {"status", "live"},
      {"released_at", "2026-12-01T00:00:00Z"},
      {"released_by", "fake-cloud"},
      {"frontend",
       {{"bundle_hash", text_member(*pin, "bundle_hash", "")},
        {"pages_deployment_id", text_member(*pin, "pages_deployment_id", "fake-deployment")},
        {"git_sha", text_member(*pin, "git_sha", "")},
        {"tree_sha256", text_member(*pin, "tree_sha256", "")}}},
      {"ostravel", {{"worker_version_id", "fake-worker"}, {"git_sha", "0000000"}}},
      {"connector",
       {{"version", "0.0.1"}, {"mac_arm64_url", ""}, {"mac_intel_url", ""}, {"windows_url", ""}, {"git_sha", "0000000"}}},
      {"ios", {{"frontend_url", nullptr}, {"app_store_build", nullptr}}}};
  std::string body = manifest.dump(2);
  if (fault == "duplicate_keys") body = "{\"version\": \"2026.12.0\", " + body.substr(1);
  auto signature = openssl::ed25519_sign(config_.pin_private_key, body);
  if (!signature) return json_reply(500, {{"error", signature.error().message}});
  if (fault == "bad_signature") (*signature)[0] = static_cast<char>((*signature)[0] ^ 0x01);
  Reply reply{Reply::Kind::answer, 200, "application/json", body};
  if (fault != "no_signature") reply.headers.emplace_back("X-Corvane-Manifest-Signature", base64::encode(*signature));
  return reply;
}

Reply Cloud::answer_release_file(const std::string& path, const std::string& fault) {
  const std::string relative = path == "/" ? "index.html" : path.substr(1);
  if (relative.find("..") != std::string::npos) return json_reply(400, {{"error", "bad path"}});
  const auto pin = published_pin();
  const bool is_entry = pin && relative == "assets/" + pin->value("bundle_hash", "");
  if (is_entry && fault == "endless") return Reply{Reply::Kind::endless, 200, "text/javascript", ""};
  if (is_entry && fault == "oversize") return Reply{Reply::Kind::answer, 200, "text/javascript", std::string(kOversizeBytes, ' ')};
  if (fault == "many_files" && relative.starts_with("assets/extra-")) {
    return Reply{Reply::Kind::answer, 200, "application/octet-stream", "x"};
  }
  auto bytes = read_whole(config_.release_tree / relative);
  if (!bytes) return json_reply(404, {{"error", "not found"}});
  if (relative == "index.html" && fault == "many_files") {
    for (int i = 0; i < 401; ++i) *bytes += "<link rel=\"preload\" href=\"/assets/extra-" + std::to_string(i) + ".bin\">\n";
  }
  if (is_entry && fault == "tampered") bytes->push_back('\n');
  if (is_entry && fault == "no_commit_id") {
    const auto git_sha = pin->value("git_sha", "");
    blank_out(*bytes, git_sha);
    blank_out(*bytes, git_sha.substr(0, 8));
  }
  return Reply{Reply::Kind::answer, 200, content_type_of(relative), *std::move(bytes)};
}

}  // namespace corvane::fake_cloud
