#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "local_library/engine_handle/local_core_handle.hpp"
#include "remote/local_transport_args.hpp"
#include "remote/local_transport_http.hpp"
#include "state/app_state_lock.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::local_transport_http {
namespace {

using nlohmann::json;

// Operations that record what the table asked for and succeed.
struct RecordingTable {
  std::vector<std::string> calls;
  std::optional<commands::PlayUriRequest> play_uri;
  std::optional<commands::SetNextUriRequest> next_uri;
  std::optional<commands::PlayLocalFileRequest> local_file;
  std::optional<multizone::MultizonePlayRequest> multizone;
  std::uint8_t volume_set = 0;
  std::uint32_t seek_seconds = 0;
  TransportTable table{operations()};

  RecordingTable() {
    table.store_app_handle(std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()));
  }

  TransportOperations operations() {
    TransportOperations ops;
    auto named = [this](std::string name) {
      return [this, name](const SharedState&, const std::string& id) -> Status {
        calls.push_back(name + ":" + id);
        if (id == "gone") return fail("Renderer gone not found");
        return {};
      };
    };
    ops.play = named("play");
    ops.pause = named("pause");
    ops.stop = named("stop");
    ops.clear_next_uri = named("clear_next_uri");
    ops.seek = [this](const SharedState&, const std::string& id, std::uint32_t seconds) -> Status {
      calls.push_back("seek:" + id);
      seek_seconds = seconds;
      return {};
    };
    ops.get_volume = [this](const SharedState&, const std::string& id) -> Result<std::uint8_t> {
      calls.push_back("get_volume:" + id);
      return std::uint8_t{37};
    };
    ops.set_volume = [this](const SharedState&, const std::string& id, std::uint8_t volume) {
      calls.push_back("set_volume:" + id);
      volume_set = volume;
    };
    ops.get_transport_info = [this](const SharedState&, const std::string& id) -> Result<std::string> {
      calls.push_back("get_transport_info:" + id);
      return std::string("PLAYING");
    };
    ops.play_uri = [this](const SharedState&, const commands::PlayUriRequest& request) -> Status {
      calls.push_back("play_uri:" + request.renderer_id);
      play_uri = request;
      return {};
    };
    ops.set_next_uri = [this](const SharedState&, const commands::SetNextUriRequest& request) -> Status {
      calls.push_back("set_next_uri:" + request.renderer_id);
      next_uri = request;
      return {};
    };
    ops.play_local_file = [this](const SharedState&, const commands::PlayLocalFileRequest& request) -> Result<json> {
      calls.push_back("play_local_file:" + request.renderer_id);
      local_file = request;
      return json{{"success", true}};
    };
    ops.multizone_play = [this](const SharedState&, const multizone::MultizonePlayRequest& request) -> Result<json> {
      calls.push_back("multizone_play");
      multizone = request;
      return json::array();
    };
    ops.multizone_pause = [this](const SharedState&) -> Status {
      calls.push_back("multizone_pause");
      return {};
    };
    ops.multizone_stop = [this](const SharedState&) -> Status {
      calls.push_back("multizone_stop");
      return {};
    };
    return ops;
  }
};

std::string error_of(const Result<json>& outcome) { return outcome ? std::string("<ok>") : outcome.error().message; }

TEST(TransportCommandTable, argument_errors_name_the_first_missing_key_and_run_nothing) {
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"play", json(nullptr), "missing rendererId"},
      {"play", json::array({"r1"}), "missing rendererId"},
      {"pause", json{{"rendererId", 7}, {"renderer_id", "r1"}}, "missing rendererId"},
      {"stop", json{{"rendererId", nullptr}, {"renderer_id", "r1"}}, "missing rendererId"},
      {"seek", json{{"rendererId", "r1"}, {"seconds", -5}}, "missing seconds"},
      {"seek", json{{"rendererId", "r1"}, {"seconds", 12.5}}, "missing seconds"},
      {"seek", json::parse(R"({"rendererId":"r1","seconds":12.0})"), "missing seconds"},
      {"seek", json{{"rendererId", "r1"}, {"seconds", 4294967296ULL}}, "missing seconds"},
      // An 8-bit volume of 300 is refused rather than cut to 44.
      {"set_volume", json{{"rendererId", "r1"}, {"volume", 300}}, "missing volume"},
      {"set_volume", json{{"rendererId", "r1"}, {"volume", "30"}}, "missing volume"},
      {"play_uri", json{{"rendererId", "r1"}}, "missing uri"},
      {"set_next_uri", json{{"renderer_id", "r1"}, {"uri", 5}}, "missing uri"},
      {"play_local_file", json::object(), "missing filePath"},
      {"play_local_file", json{{"filePath", "/music/a.flac"}}, "missing rendererId"},
      {"multizone_play", json{{"renderers", nullptr}, {"uri", "https://cdn/x"}},
       "invalid renderers: invalid type: null, expected a sequence"},
      {"multizone_play", json::object(), "missing uri"},
      {"Play", json{{"rendererId", "r1"}}, "unsupported local transport command: Play"},
  };
  for (const auto& c : cases) {
    RecordingTable recording;
    EXPECT_EQ(error_of(recording.table.dispatch(c.command, c.args)), c.error) << c.command << " " << c.args;
    EXPECT_TRUE(recording.calls.empty()) << c.command << " " << c.args;
  }
}

TEST(TransportCommandTable, commands_run_their_operation_and_answer_their_reply) {
  RecordingTable recording;
  EXPECT_EQ(recording.table.dispatch("resume", json{{"rendererId", "r1"}}).value(), json(nullptr));
  EXPECT_EQ(recording.table.dispatch("get_volume", json{{"renderer_id", "r1"}}).value(), json(37));
  EXPECT_EQ(recording.table.dispatch("get_transport_info", json{{"rendererId", "r1"}}).value(), json("PLAYING"));
  EXPECT_EQ(recording.table.dispatch("set_volume", json{{"rendererId", "r1"}, {"volume", 255}}).value(), json(nullptr));
  EXPECT_EQ(recording.volume_set, 255);
  EXPECT_TRUE(recording.table.dispatch("seek", json::parse(R"({"rendererId":"r1","seconds":42})")));
  EXPECT_EQ(recording.seek_seconds, 42u);
  // Arguments that are not an object still let the group commands run.
  EXPECT_TRUE(recording.table.dispatch("multizone_pause", json(nullptr)));
  EXPECT_TRUE(recording.table.dispatch("multizone_stop", json::array()));
  EXPECT_EQ(error_of(recording.table.dispatch("pause", json{{"rendererId", "gone"}})), "Renderer gone not found");
  EXPECT_EQ(recording.calls, (std::vector<std::string>{"play:r1", "get_volume:r1", "get_transport_info:r1",
                                                        "set_volume:r1", "seek:r1", "multizone_pause",
                                                        "multizone_stop", "pause:gone"}));
}

TEST(TransportCommandTable, optional_arguments_take_their_defaults_and_both_key_spellings) {
  RecordingTable recording;
  ASSERT_TRUE(recording.table.dispatch(
      "play_uri", json{{"rendererId", "r1"}, {"uri", "https://cdn/t"}, {"format_id", 27}, {"startSeconds", 9}}));
  EXPECT_EQ(recording.play_uri->title, "");
  EXPECT_EQ(recording.play_uri->format_id, 27u);
  EXPECT_EQ(recording.play_uri->duration_secs, 0u);
  EXPECT_EQ(recording.play_uri->art_url, std::nullopt);
  EXPECT_EQ(recording.play_uri->start_seconds, 9u);

  ASSERT_TRUE(recording.table.dispatch("set_next_uri", json{{"rendererId", "r1"},
                                                            {"uri", "https://cdn/n"},
                                                            {"bitDepth", 24},
                                                            {"channel_count", 2},
                                                            {"fileSize", 5000000000ULL},
                                                            {"sampleRate", 300}}));
  EXPECT_EQ(recording.next_uri->bit_depth, 24);
  EXPECT_EQ(recording.next_uri->channel_count, 2);
  EXPECT_EQ(recording.next_uri->file_size, 5000000000ULL);
  EXPECT_EQ(recording.next_uri->sample_rate, 300u);

  // A bit depth that does not fit 8 bits is not passed on as its low bits.
  ASSERT_TRUE(recording.table.dispatch(
      "play_local_file", json{{"file_path", "/m/a.flac"}, {"rendererId", "r1"}, {"bitDepth", 280}}));
  EXPECT_EQ(recording.local_file->file_path, "/m/a.flac");
  EXPECT_EQ(recording.local_file->bit_depth, std::nullopt);

  ASSERT_TRUE(recording.table.dispatch("multizone_play", json{{"uri", "https://cdn/g"}}));
  EXPECT_TRUE(recording.multizone->renderers.empty());
}

TEST(TransportCommandTable, invoke_envelopes_and_the_handle_before_setup) {
  RecordingTable recording;
  const auto ok = recording.table.invoke_transport_command("get_volume", json{{"rendererId", "r1"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body.dump(), R"({"ok":true,"result":37})");
  const auto failed = recording.table.invoke_transport_command("play", json::object());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body.dump(), R"({"error":"missing rendererId","ok":false})");

  TransportTable unset{recording.operations()};
  EXPECT_EQ(unset.invoke_transport_command("play", json{{"rendererId", "r1"}}).body.dump(),
            R"({"error":"local transport not initialized","ok":false})");
  EXPECT_EQ(unset.invoke_transport_command("shutdown", json::object()).body.dump(),
            R"({"error":"unsupported local transport command: shutdown","ok":false})");
  EXPECT_EQ(error_of(unset.dispatch("shutdown", json::object())), "local transport not initialized");
  EXPECT_FALSE(unset.store_app_handle(nullptr));
}

TEST(TransportCommandList, supports_exactly_the_fifteen_names) {
  for (const auto name : kTransportCommands) EXPECT_TRUE(dispatch_supports_command(name)) << name;
  for (const char* name : {"RESUME", "play ", "", "set_uri", "local_transport_bridge"}) {
    EXPECT_FALSE(dispatch_supports_command(name)) << name;
  }
}

TEST(TransportArgumentReaders, camel_case_wins_and_a_wrong_type_does_not_fall_back) {
  const json args = json::parse(R"({"fileSize":null,"file_size":5,"bit_depth":16,"channelCount":65536})");
  EXPECT_EQ(json_u64(args, "fileSize", "file_size"), std::nullopt);
  EXPECT_EQ(json_u8(args, "bitDepth", "bit_depth"), 16);
  EXPECT_EQ(json_u16(args, "channelCount", "channel_count"), std::nullopt);
  EXPECT_EQ(json_u32(json::parse(R"({"s":4294967295})"), "s", "s"), 4294967295u);
  EXPECT_EQ(json_str(json::parse(R"({"a":"x","b":"y"})"), "a", "b"), "x");
  EXPECT_EQ(json_str(json::array(), "a", "a"), std::nullopt);
}

// The scheme, the bridge, the relay and the invoke route's fallback all reach the play road
// through the table: it admits a stream as the page's own command does.
TEST(TransportCommandTable, play_uri_is_admitted_by_the_pages_host_check_before_its_operation_runs) {
  for (const char* uri : {"http:/127.0.0.1:18081/a.flac", "hTtP://127.0.0.1:18081/a.flac", "http:127.0.0.1:18081/a",
                          "http://2130706433/a.flac", "http://[::1]/a.flac", "file:///etc/passwd"}) {
    RecordingTable recording;
    const auto outcome = recording.table.dispatch("play_uri", json{{"rendererId", "r1"}, {"uri", uri}});
    EXPECT_FALSE(outcome) << uri;
    EXPECT_TRUE(recording.calls.empty()) << uri;
  }
  RecordingTable recording;
  ASSERT_TRUE(recording.table.dispatch("play_uri", json{{"rendererId", "r1"}, {"uri", "hTtP:/10.77.5.5:8080/a.flac"}}));
  ASSERT_TRUE(recording.play_uri);
  EXPECT_EQ(recording.play_uri->uri, "http://10.77.5.5:8080/a.flac");
}

TEST(InvokeRouteArguments, paths_are_held_to_the_library_and_streams_follow_the_page_rule) {
  local_core_adapter::LocalCoreHandle library;
  EXPECT_TRUE(check_invoke_route_arguments(library, "pause", json{{"rendererId", "r1"}}));
  // The page plays streams from servers on its LAN over IPC; the route it also uses does too.
  EXPECT_TRUE(check_invoke_route_arguments(library, "play_uri", json{{"rendererId", "r1"}, {"uri", "http://192.168.1.2/x"}}));
  EXPECT_FALSE(check_invoke_route_arguments(library, "play_local_file", json{{"filePath", "/etc/../etc/passwd"}}));
  // A file that exists but lies in no library source.
  EXPECT_FALSE(check_invoke_route_arguments(library, "play_local_file", json{{"filePath", "/etc/hostname"}, {"rendererId", "r"}}));
  // A next track named by its path meets the same library rule as a file to play.
  EXPECT_FALSE(check_invoke_route_arguments(library, "set_next_uri", json{{"uri", "/etc/hostname"}, {"rendererId", "r"}}));
  EXPECT_FALSE(check_invoke_route_arguments(library, "set_next_uri", json{{"uri", "/music/../etc/hostname"}, {"rendererId", "r"}}));
}

}  // namespace
}  // namespace corvane::local_transport_http

namespace corvane::local_transport_http {
namespace {

TEST(TransportSchemeBody, bodies_without_a_command_run_nothing) {
  struct Case {
    const char* body;
    std::uint16_t status;
    const char* reply;
  };
  const Case cases[] = {
      {"not json", 400, R"({"error":"invalid json","ok":false})"},
      {R"({"command":""})", 400, R"({"error":"missing command","ok":false})"},
      {R"({"command":7})", 400, R"({"error":"missing command","ok":false})"},
      {R"(["play"])", 400, R"({"error":"missing command","ok":false})"},
      {R"({"command":"play"})", 500, R"({"error":"missing rendererId","ok":false})"},
      {R"({"command":"pause","args":{"rendererId":"r1"}})", 200, R"({"ok":true,"result":null})"},
  };
  for (const auto& c : cases) {
    RecordingTable recording;
    const auto envelope = invoke_from_json_body(recording.table, c.body);
    EXPECT_EQ(envelope.status, c.status) << c.body;
    EXPECT_EQ(envelope.body.dump(), c.reply) << c.body;
    EXPECT_EQ(recording.calls.size(), c.status == 200 ? 1u : 0u) << c.body;
  }
}

}  // namespace
}  // namespace corvane::local_transport_http
