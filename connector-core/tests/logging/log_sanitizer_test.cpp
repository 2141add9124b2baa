#include "logging/log_sanitizer.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::log_sanitizer {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

// Both modes share everything but IPv4 addresses and "/stream/" URLs.
const Case kBothModes[] = {
    {"", ""},
    {"/Users/alice/Music/a.flac", "~Music/a.flac"},
    {"owner /Users/alice", "owner ~"},
    {"open /home/bob and more words", "open ~"},
    {"from /home/bob/x and /home/carol/y", "from ~x and ~y"},
    {"c:\\USERS\\Bob\\x", "~x"},
    {"C:\\Users\\Bob\\Music\\x.flac", "~Music\\x.flac"},
    {"D:\\Users\\Bob\\x", "D:\\Users\\Bob\\x"},
    {"~/.local/state/corvane/logs", "~/.local/state/[app]/logs"},
    {"/home/bob/.local/share/corvane/service.lock", "~.local/share/[app]/service.lock"},
    {"/home/bob/.cache/corvane/x and ~/.local/share/corvane/y", "~.cache/[app]/x and ~/.local/share/[app]/y"},
    {"mail first.last+tag@mail.example.co.uk now", "mail [redacted] now"},
    {"write to bob@example.com.", "write to [redacted]"},
    {"x@ab and y@localhost and @example.com", "x@ab and y@localhost and @example.com"},
    {"see https://quiet-owl.trycloudflare.com/api/x ok", "see [tunnel] ok"},
    {"named https://abc.cfargotunnel.com and https://API.Corvane.app/v1", "named [tunnel] and [tunnel]"},
    {"(see https://example.com/a/b?token=1&x=2)", "(see https://example.com/a/b)"},
    {"'http://example.com/p?q' \"https://example.com/r?s\"",
     "'http://example.com/p' \"https://example.com/r\""},
    {"HTTPS://example.com/a?b", "HTTPS://example.com/a?b"},
    {R"({"access_token":"abc","refresh_token": "def"})",
     R"({"access_token":"[redacted]","refresh_token": "[redacted]"})"},
    {R"({"Authorization": ""} 'authorization': 'x')",
     R"({"Authorization": "[redacted]"} 'authorization': '[redacted]')"},
    {R"({"access_token":"abc)", R"({"access_token":"abc)"},
    {"Authorization: Bearer abcdefghijkl", "Authorization: Bearer [redacted]"},
    {"Bearer abcdefgh, bearer abcdefghi", "Bearer abcdefgh, bearer [redacted]"},
    {"Bearer short then Bearer 0123456789", "Bearer short then Bearer [redacted]"},
    {"id 0123456789abcdef0123456 ok", "id 0123456789abcdef0123456 ok"},
    {"id 0123456789abcdef01234567 ok", "id [redacted] ok"},
    {"host very-long-host-name.example.internal up", "host [redacted] up"},
};

const Case kFleetOnly[] = {
    {"renderer 192.168.1.20:8888 up", "renderer [ip]:8888 up"},
    {"1.2.3.256", "1.2.3.256"},
    {"01.002.3.4", "[ip]"},
    {"1.2.3.4.5", "[ip].5"},
    {"1234.1.1.1", "1[ip]"},
    {"GET http://192.168.1.20:8888/stream/abc?sig=1 200", "GET [tunnel] 200"},
    {R"({"gpu_driver_version":"10.18.13.5","peer":"10.0.0.1"})",
     R"({"gpu_driver_version":"10.18.13.5","peer":"[ip]"})"},
    {R"({"gpu_adapter": "Radeon bob@example.com 0123456789abcdef01234567"})",
     R"({"gpu_adapter": "Radeon bob@example.com 0123456789abcdef01234567"})"},
};

const Case kSupportOnly[] = {
    {"renderer 192.168.1.20:8888 up", "renderer 192.168.1.20:8888 up"},
    {"GET (http://192.168.1.20:8888/stream/abc?sig=1)", "GET (http://192.168.1.20:8888/stream/abc)"},
};

TEST(LogSanitizer, fleet_lines_follow_the_case_table) {
  for (const auto& cases : {std::span<const Case>(kBothModes), std::span<const Case>(kFleetOnly)}) {
    for (const Case& c : cases) EXPECT_EQ(sanitize_log_line(c.input), c.expected) << c.input;
  }
}

TEST(LogSanitizer, support_lines_follow_the_case_table) {
  for (const auto& cases :
       {std::span<const Case>(kBothModes), std::span<const Case>(kSupportOnly)}) {
    for (const Case& c : cases) {
      EXPECT_EQ(sanitize_support_log_text(c.input), std::optional<std::string>(c.expected))
          << c.input;
    }
  }
}

TEST(LogSanitizer, long_lines_are_cut_at_a_character_boundary_with_an_ellipsis) {
  const std::string ascii(3000, ' ');
  EXPECT_EQ(sanitize_log_line(ascii), std::string(2000, ' ') + "\u2026");
  // Byte 2000 falls inside the two-byte "é".
  const std::string accented = std::string(1999, ' ') + "\u00e9" + std::string(100, ' ');
  EXPECT_EQ(sanitize_log_line(accented), std::string(1999, ' ') + "\u2026");
  const std::string exact(2000, ' ');
  EXPECT_EQ(sanitize_log_line(exact), exact);
}

TEST(LogSanitizer, support_text_drops_credential_lines_and_keeps_the_last_800) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text += "line " + std::to_string(i) + "\r\n";
    if (i == 950) text += "Loaded AUTH.JSON with Refresh_Token present\n";
    if (i == 960) text += "writing credentials refresh_token=x\n";
  }
  const auto sanitized = sanitize_support_log_text(text);
  ASSERT_TRUE(sanitized.has_value());
  std::string expected;
  for (int i = 200; i < 1000; ++i) expected += (i > 200 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(*sanitized, expected);
  EXPECT_EQ(sanitize_support_log_text("one\ntwo\n"), std::optional<std::string>("one\ntwo"));
}

TEST(LogSanitizer, export_lines_redact_key_values_and_credential_fields_in_capitals) {
  const Case cases[] = {
      {"", ""},
      {"PassWord=hunter2, next", "PassWord=[REDACTED], next"},
      {"password=a password=b", "password=[REDACTED] password=b"},
      {"password: hunter2 api_key:xyz}", "password: [REDACTED] api_key:[REDACTED]}"},
      // "token=" matches again inside the value written for "access_token=", whose "]" ends it.
      {"access_token=abc", "access_token=[REDACTED]]"},
      {"token=", "token="},
      {R"({"password": "x","qobuz_app_id":"123","credentials":"c"})",
       R"({"password": "[REDACTED]","qobuz_app_id":"[REDACTED]","credentials":"[REDACTED]"})"},
      {"mail bob@example.com via Bearer abcdefghijkl",
       "mail [REDACTED] via Bearer [REDACTED]"},
      {"renderer 192.168.1.20 /Users/alice/x", "renderer 192.168.1.20 ~x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_diagnostics_export_line(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(sanitize_diagnostics_export_text("password=1\r\n\nauth.json refresh_token ok\n"),
            "password=[REDACTED]\n\nauth.json refresh_token ok");
}

// Every pattern where a scanner is most likely to slip: first on the line, last on the line
// (nothing after it), and in mixed case where the match ignores case.
TEST(LogSanitizer, fleet_patterns_match_at_line_start_line_end_and_in_mixed_case) {
  const Case cases[] = {
      {"/Users/alice", "~"},
      {"/home/bob/x", "~x"},
      {"see C:\\UsErS\\Eve", "see ~"},
      {"c:\\users\\a\\b", "~b"},
      {".local/share/corvane/x", ".local/share/[app]/x"},
      {"x .cache/corvane", "x .cache/[app]"},
      {"a@b.co says hi", "[redacted] says hi"},
      {"mail a@b.co", "mail [redacted]"},
      {"10.0.0.1 up", "[ip] up"},
      {"peer 10.0.0.1", "peer [ip]"},
      {"https://Foo.TryCloudflare.com/x done", "[tunnel] done"},
      {"via http://x.CFARGOTUNNEL.COM", "via [tunnel]"},
      {"http://example.com/p?q=1 ok", "http://example.com/p ok"},
      {"at http://example.com/p?q=1", "at http://example.com/p"},
      {R"("refresh_token":"abc" x)", R"("refresh_token":"[redacted]" x)"},
      {R"(x 'authorization': 'abc')", R"(x 'authorization': '[redacted]')"},
      {"Bearer abcdefghi then", "Bearer [redacted] then"},
      {"auth bearer abcdefghi", "auth bearer [redacted]"},
      {"BEARER abcdefghi", "BEARER abcdefghi"},
      {"0123456789abcdef01234567 x", "[redacted] x"},
      {"x 0123456789abcdef01234567", "x [redacted]"},
      {R"("gpu_adapter":"1.2.3.4" 5.6.7.8)", R"("gpu_adapter":"1.2.3.4" [ip])"},
      {R"(x "gpu_driver_version": "1.2.3.4")", R"(x "gpu_driver_version": "1.2.3.4")"},
      {"[gui:4001] INFO [corvane_connector::renderers] registry.cpp:5: SOAP in 5 ms",
       "[gui:4001] INFO [corvane_connector::renderers] registry.cpp:5: SOAP in 5 ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_log_line(c.input), c.expected) << c.input;
}

TEST(LogSanitizer, export_keys_match_at_line_start_line_end_and_in_mixed_case) {
  const Case cases[] = {
      {"password=hunter2", "password=[REDACTED]"},
      {"PASSWORD: hunter2", "PASSWORD: [REDACTED]"},
      {"last Api_Key:abc", "last Api_Key:[REDACTED]"},
      {"x API-KEY=abc,y", "x API-KEY=[REDACTED],y"},
      {"app_secret=s1 client_secret=s2", "app_secret=[REDACTED] client_secret=[REDACTED]"},
      // A key that ends another key matches inside it, and then again in the value written there.
      {"Qobuz_App_Secret: s", "Qobuz_App_Secret: [REDACTED]]"},
      {"qobuz_password=pw", "qobuz_password=[REDACTED]]"},
      {"device_fingerprint: abc", "device_fingerprint: [REDACTED]]"},
      {"refresh_token: r", "refresh_token: [REDACTED]]"},
      {"Fingerprint=f00d}", "Fingerprint=[REDACTED]}"},
      {"Token=abc", "Token=[REDACTED]"},
      {"end token:", "end token:"},
      {"tail client_secret:xyz", "tail client_secret:[REDACTED]"},
      // Only A-Z fold: a key spelt with a non-ASCII letter is another word.
      {"PASSW\u00d6RD=x", "PASSW\u00d6RD=x"},
      {"PASSWORD=\u00e9t\u00e9 ok", "PASSWORD=[REDACTED] ok"},
      {R"({"qobuz_app_id":"123"})", R"({"qobuz_app_id":"[REDACTED]"})"},
      {R"('credential': 'c1' end)", R"('credential': '[REDACTED]' end)"},
      {R"("Authorization":"Basic xyz")", R"("Authorization":"[REDACTED]")"},
      {R"({"password": "p"})", R"({"password": "[REDACTED]"})"},
      {R"({"cat":"discovery","data":{"ip":"10.0.0.5","n":5},"level":"info","ts":"2026-12-19T12:27:03.123+00:00"})",
       R"({"cat":"discovery","data":{"ip":"10.0.0.5","n":5},"level":"info","ts":"2026-12-19T12:27:03.123+00:00"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_diagnostics_export_line(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(sanitize_diagnostics_export_text("a@b.co\r\n\r\nlast token=x\r\n"),
            "[REDACTED]\n\nlast token=[REDACTED]");
  EXPECT_EQ(sanitize_diagnostics_export_text(""), "");
  EXPECT_EQ(sanitize_diagnostics_export_text("\n"), "");
}

// The export's one-scan shortcut against the full chain: every pattern the chain knows, at the
// start and end of a line, its near misses, and lines of the logs that hold none.
TEST(LogSanitizer, export_lines_skipping_the_chain_come_out_as_the_chain_writes_them) {
  const std::string long_plain(2100, 'a');
  const std::string long_words = [] {
    std::string words;
    while (words.size() < 2100) words += "word ";
    return words;
  }();
  const std::string long_words_then_secret = long_words + "password=x";
  const std::string secret_then_long_words = "password=x " + long_words;
  const std::string multibyte_at_cap = std::string(1999, ' ') + "\u00e9\u00e9 tail";
  const std::string lines[] = {
      "",
      "plain words only",
      "[gui:4001] [2026-12-19 17:00:00.123456 +00:00] INFO [corvane_connector::renderers] registry.cpp:7: "
      "renderer 192.168.1.7 answered SOAP in 7 ms for session 00000007",
      R"({"cat":"discovery","data":{"ip":"10.0.0.5","n":5},"level":"info","msg":"renderer seen","ts":"2026-12-19T17:00:00.123+00:00"})",
      "/Users/alice/x", "at /home/bob", "x/homes/bob", "~/.local/share/corvane/y", "/corvanex", "/Users",
      "c:\\users\\eve\\x", "a\\b",
      "bob@example.com", "x@ab", "trailing @",
      "https://example.com/a?b=1", "http://quiet.trycloudflare.com", "htt", "xhttp",
      R"("access_token":"abc")", R"('authorization': 'x')", R"({"password": "p"})", R"("Authorization" : "x")",
      R"("credentials":"c")", R"("cat":"x")", R"(x':)", R"(":)",
      "Authorization: Bearer abcdefghijkl", "bearer abcdefghi", "Bearer", "BEARER abcdefghi",
      "0123456789abcdef0123456 ok", "0123456789abcdef01234567", "end 0123456789abcdef01234567",
      "a 0123456789abcdef01234567 b", "a 0123456789abcdef0123456 b", "bhbhbhbhbhbhbhbhbhbhbhbh", "x-y_z.0123456789abcdefghi!",
      "password=x", "PASSWORD: y", "api-key=1", "Token=abc", "tokens=abc", "end token:", "=", ":",
      "x token=", "fingerprint:f", "Client_Secret=s", "passwor=d",
      "already [redacted] here", "[redacte]",
      R"({"gpu_adapter":"Radeon 0123456789abcdef01234567"})", R"("gpu_":"x")",
      long_plain, long_words, long_words_then_secret, secret_then_long_words, multibyte_at_cap,
  };
  std::string text;
  std::string text_by_steps;
  for (const std::string& line : lines) {
    const std::string by_steps = sanitize_diagnostics_export_line_by_steps(line);
    EXPECT_EQ(sanitize_diagnostics_export_line(line), by_steps) << line;
    if (!text.empty()) text += '\n';
    text += line;
    if (!text_by_steps.empty()) text_by_steps += '\n';
    text_by_steps += by_steps;
  }
  EXPECT_EQ(sanitize_diagnostics_export_text(text), text_by_steps);
}

TEST(LogSanitizer, stream_tokens_never_reach_a_logged_request_line) {
  const Case cases[] = {
      {"GET /stream/ID/0123abcd/1700000000 HTTP/1.1", "GET /stream/ID/[redacted]/1700000000 HTTP/1.1"},
      {"GET /t/stream/ID?exp=5&token=abc HTTP/1.1", "GET /t/stream/ID?exp=5&token=[redacted] HTTP/1.1"},
      // The target is the second word, however the words are spaced.
      {" GET \t/stream/ID/tok/1  HTTP/1.1", " GET \t/stream/ID/[redacted]/1  HTTP/1.1"},
      {"GET /stream/ID/tok", "GET /stream/ID/[redacted]"},
      {"GET /health HTTP/1.1", "GET /health HTTP/1.1"},
      {"/stream/ID/tok/1", "/stream/ID/tok/1"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_request_line(c.input), c.expected) << c.input;
  EXPECT_EQ(redact_stream_url("http://127.0.0.1:8888/stream/ID/secret/9"),
            "http://127.0.0.1:8888/stream/ID/[redacted]/9");
  EXPECT_EQ(redact_stream_url("/stream/ID/secret?token=t"), "/stream/ID/[redacted]?token=[redacted]");
}

TEST(LogSanitizer, outside_text_cannot_forge_lines_or_drive_the_terminal) {
  using namespace std::string_literals;
  struct Bytes {
    std::string input;
    std::string expected;
  };
  const Bytes cases[] = {
      {"uuid:abc\0::urn\r\nINFO forged\x1b[2J"s, "uuid:abc\\x00::urn\\x0d\\x0aINFO forged\\x1b[2J"},
      {"tab\there\x7f", "tab\\x09here\\x7f"},
      {"csi \xC2\x9B" "31m", "csi \\u009b31m"},
      {"a\\x0a is text", "a\\\\x0a is text"},
      {"Caf\xC3\xA9 \xC2\xA0 http://10.0.0.2:1400/d.xml", "Caf\xC3\xA9 \xC2\xA0 http://10.0.0.2:1400/d.xml"},
      {"", ""},
  };
  for (const Bytes& c : cases) EXPECT_EQ(escape_control_bytes(c.input), c.expected) << c.expected;
}

}  // namespace
}  // namespace corvane::log_sanitizer
