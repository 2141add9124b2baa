// The client of the service socket: its reply observer hears each query of that client that got
// a reply, whatever the reply says, and none that failed, nor the queries of another client.

#include "ipc/ipc_client.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_test_support.hpp"
#include "support/service_socket_peer.hpp"

namespace corvane::ipc {
namespace {

using namespace std::chrono_literals;
using service_test::SocketPeer;

using ServiceClientTest = log_test::SupportDirTest;

TEST_F(ServiceClientTest, only_a_query_that_got_a_reply_reaches_the_observer_of_its_own_client) {
  ServiceClient client;
  std::vector<std::string> heard;
  client.observe_replies([&heard](std::string_view command) { heard.emplace_back(command); });
  ServiceClient other;

  struct Case {
    const char* command;
    std::string reply;  // empty: no socket at all, "(silent)": a socket that never answers
    bool answered;
  };
  const std::vector<Case> cases = {
      {"no_socket", "", false},
      {"silent", "(silent)", false},
      {"not_json", "not json", false},
      {"refused", R"({"error":"unknown command"})", true},
      {"status", R"({"running":true})", true},
  };
  for (const Case& c : cases) {
    std::optional<SocketPeer> peer;
    if (!c.reply.empty()) peer.emplace(c.reply == "(silent)" ? std::string() : c.reply);
    EXPECT_EQ(client.query(c.command, 300ms).ok(), c.answered) << c.command;
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"refused", "status"}));

  {
    SocketPeer peer(R"({"running":true})");
    ASSERT_TRUE(other.query("status"));
  }
  EXPECT_EQ(heard.size(), 2u) << "another client's reply reached this client's observer";
}

}  // namespace
}  // namespace corvane::ipc
