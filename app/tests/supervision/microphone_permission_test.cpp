#include "supervision/microphone_permission.hpp"

#include <gtest/gtest.h>

namespace corvane::microphone_permission {
namespace {

TEST(MediaCaptureDecision, only_the_microphone_for_an_allowed_origin_after_consent) {
  struct Case {
    const char* name;
    bool consented;
    bool origin_allowed;
    bool audio;
    bool video;
    bool granted;
  };
  const Case cases[] = {
      {"microphone after consent", true, true, true, false, true},
      {"microphone before consent", false, true, true, false, false},
      {"camera after consent", true, true, false, true, false},
      {"microphone and camera together", true, true, true, true, false},
      {"microphone for another origin", true, false, true, false, false},
      {"a request for nothing", true, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::shell::MediaCaptureRequest request;
    request.origin = "corvane-app://localhost";
    request.origin_allowed = c.origin_allowed;
    request.audio = c.audio;
    request.video = c.video;
    EXPECT_EQ(decide_media_capture(request, c.consented), c.granted);
  }
}

}  // namespace
}  // namespace corvane::microphone_permission
