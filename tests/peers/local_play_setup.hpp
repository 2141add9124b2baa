#pragma once
// What the local-file play tests against a renderer share: a home of the test's own with one
// library source, the stream proxy of this process, and a request for a library track.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "playback/play_local_file.hpp"
#include "proxy/listener.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::commands::local_play_setup {

// HOME and the support folder under root, with one library source "s1" at root/music.
inline void make_home_with_music_source(const std::filesystem::path& root) {
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("CORVANE_SUPPORT_DIR", (root / "support").c_str(), 1);
  std::filesystem::create_directories(root / "support");
  std::filesystem::create_directories(root / "music");
  std::ofstream(root / "support" / "library_sources.json")
      << nlohmann::json{{"sources", {{{"id", "s1"}, {"path", (root / "music").string()}, {"label", "Music"}}}}}.dump();
}

// The proxy on all of its interfaces and a free port, as the application runs it.
inline void start_proxy(const std::shared_ptr<app_state_lock::AppStateLock>& state) {
  std::shared_ptr<PoisonMutex<state::ProxySessionMap>> sessions = (*state->lock())->proxy_sessions;
  proxy::ListenerOptions options;
  options.first_port = 0;
  options.last_port = 0;
  const std::vector<std::uint8_t> secret(32, 7);
  const auto port = proxy::start_proxy(proxy::runtime_of(*state), sessions, secret,
                                       std::make_shared<proxy::TunnelUrlHolder>(), {}, false, options);
  ASSERT_NE(port, 0);
  (*state->lock())->proxy_port = port;
}

// A 30-second library track with a title, artist and album.
inline PlayLocalFileRequest track_request(const std::filesystem::path& path, const std::string& renderer_id) {
  PlayLocalFileRequest request;
  request.file_path = path.string();
  request.renderer_id = renderer_id;
  request.title = "Track";
  request.artist = "Artist";
  request.album = "Album";
  request.duration_secs = 30;
  return request;
}

}  // namespace corvane::commands::local_play_setup
