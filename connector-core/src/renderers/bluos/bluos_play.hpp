#pragma once
// Playing a stream on a BluOS player: three attempts (Play with metadata, Stop then Play with
// the URL only, Clear then Add and Play), each confirmed by /Status polls until the position
// moves, with a diagnostic trail in the log that never carries the stream's tokens.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::bluesound {

// "state=.. secs=.. totlen=.. vol=.. title='..' service=.. streamUrl='..'" (+ " ERROR='..'").
std::string summarize_status_xml(std::string_view document);

// Scheme, host and port followed by "/<redacted>"; "<non-url>" for text without "://".
std::string sanitize_url_for_log(std::string_view url);

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string encode_query_value(std::string_view text);

inline constexpr std::string_view kPlayLadderFailed = "Bluesound did not play";

struct PlayLadderTiming {
  std::vector<std::chrono::milliseconds> poll_delays{std::chrono::milliseconds(0), std::chrono::milliseconds(500),
                                                     std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};
  std::chrono::milliseconds stop_pause{300};
  std::chrono::milliseconds queue_pause{200};
};

struct PlayRequest {
  std::string ip;
  std::string url;
  std::string title;
  std::string artist;
  std::string album;
  std::optional<std::string> image_url;
};

// The ladder; an error ("Bluesound did not play") when no attempt was confirmed. Blocking.
Status play_url(const PlayRequest& request, const PlayLadderTiming& timing = {});

// The primary attempt's command once, no confirmation; `repeat` asks the player to repeat the
// stream. Blocking.
Status play_url_nowait(const PlayRequest& request, bool repeat);

}  // namespace corvane::bluesound
