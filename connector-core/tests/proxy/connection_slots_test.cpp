// The proxy's slot table on its own: which connections are admitted, refused or shut down to
// make room, as a script of admissions per case. Each connection is one end of a socket pair,
// so a shutdown is seen where a client would see it.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy/connection_slots.hpp"

namespace corvane::proxy {
namespace {

using Refusal = ConnectionSlots::Refusal;

struct SlotStep {
  enum class Kind { admit, head_complete, close };
  Kind kind = Kind::admit;
  std::string address;  // admit: the client's address
  std::size_t connection = 0;  // head_complete, close: the step number of its admission
  Refusal refusal = Refusal::none;
  std::optional<std::size_t> shuts_down;  // admit: the step number of the connection closed for it
};

SlotStep admit(std::string address, std::optional<std::size_t> shuts_down = std::nullopt) {
  return SlotStep{SlotStep::Kind::admit, std::move(address), 0, Refusal::none, shuts_down};
}
SlotStep refused(std::string address, Refusal refusal) { return SlotStep{SlotStep::Kind::admit, std::move(address), 0, refusal, {}}; }
SlotStep head_complete(std::size_t connection) { return SlotStep{SlotStep::Kind::head_complete, {}, connection, Refusal::none, {}}; }
SlotStep close_connection(std::size_t connection) { return SlotStep{SlotStep::Kind::close, {}, connection, Refusal::none, {}}; }

// A connection as the slots see it: the server's end is the descriptor they may shut down.
struct PairedConnection {
  int server = -1;
  int client = -1;
  std::unique_ptr<SlotHold> hold;

  PairedConnection() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    server = ends[0];
    client = ends[1];
  }
  ~PairedConnection() {
    hold.reset();
    ::close(server);
    ::close(client);
  }
  // The client reads the end of the stream: the server's side was shut down.
  bool was_shut_down() const {
    char byte;
    return ::recv(client, &byte, 1, MSG_DONTWAIT) == 0;
  }
};

struct SlotCase {
  std::string name;
  SlotLimits limits;
  std::vector<SlotStep> steps;
};

TEST(ConnectionSlots, AdmitsRefusesAndShutsDownAsEachRuleSays) {
  const std::vector<SlotCase> cases = {
      {"the intake bound shuts down the connection that has sent its head longest",
       {.max_connections = 16, .per_address = 16, .max_intake = 3},
       {admit("10.0.0.1"), admit("10.0.0.1"), admit("10.0.0.2"), admit("10.0.0.3", 0), admit("10.0.0.4", 1),
        admit("10.0.0.4", 2)}},
      {"many addresses, each under its share, cannot hold more than the intake bound",
       {.max_connections = 8, .per_address = 4, .max_intake = 4},
       {admit("10.0.0.1"), admit("10.0.0.2"), admit("10.0.0.3"), admit("10.0.0.4"), admit("10.0.0.5", 0),
        admit("10.0.0.6", 1), admit("10.0.0.7", 2), admit("10.0.0.8", 3), admit("10.0.0.9", 4)}},
      {"a connection past its head is no longer intake and is never shut down for room",
       {.max_connections = 16, .per_address = 16, .max_intake = 2},
       {admit("10.0.0.1"), head_complete(0), admit("10.0.0.1"), admit("10.0.0.2"), admit("10.0.0.3", 2),
        admit("10.0.0.3", 3)}},
      {"a closed intake connection leaves room under the bound",
       {.max_connections = 16, .per_address = 16, .max_intake = 2},
       {admit("10.0.0.1"), admit("10.0.0.2"), close_connection(0), admit("10.0.0.3"), admit("10.0.0.4", 1)}},
      {"a connection shut down for room counts no more as intake, only as open until it closes",
       {.max_connections = 4, .per_address = 1, .max_intake = 2},
       {admit("10.0.0.1"), admit("10.0.0.2"), admit("10.0.0.3", 0), admit("10.0.0.1", 1),
        refused("10.0.0.1", Refusal::address_busy)}},
      {"a full table with the intake under its bound and no stalled stream refuses",
       {.max_connections = 3, .per_address = 8, .max_intake = 8},
       {admit("10.0.0.1"), admit("10.0.0.2"), admit("10.0.0.3"), refused("10.0.0.4", Refusal::full), close_connection(1),
        admit("10.0.0.4")}},
      {"a full table with the intake at its bound makes room from the intake",
       {.max_connections = 3, .per_address = 8, .max_intake = 2},
       {admit("10.0.0.1"), head_complete(0), admit("10.0.0.2"), admit("10.0.0.3"), admit("10.0.0.4", 2)}},
      {"a host's share of intake is refused before the bound shuts anyone down",
       {.max_connections = 8, .per_address = 2, .max_intake = 4},
       {admit("10.0.0.1"), admit("10.0.0.1"), admit("10.0.0.2"), admit("10.0.0.2"),
        refused("10.0.0.1", Refusal::address_busy), admit("10.0.0.3", 0)}},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionSlots slots(c.limits);
    std::vector<std::unique_ptr<PairedConnection>> connections(c.steps.size());
    std::vector<bool> expected_shut_down(c.steps.size(), false);
    std::size_t expected_evictions = 0;
    for (std::size_t index = 0; index < c.steps.size(); ++index) {
      const SlotStep& step = c.steps[index];
      SCOPED_TRACE("step " + std::to_string(index));
      if (step.kind == SlotStep::Kind::head_complete) {
        connections[step.connection]->hold->head_complete();
        continue;
      }
      if (step.kind == SlotStep::Kind::close) {
        connections[step.connection].reset();
        continue;
      }
      auto& connection = connections[index] = std::make_unique<PairedConnection>();
      ConnectionSlots::Admission admission = slots.admit(step.address, connection->server);
      EXPECT_EQ(admission.refusal, step.refusal);
      EXPECT_EQ(admission.hold != nullptr, step.refusal == Refusal::none);
      EXPECT_EQ(admission.evicted_idle_intake, step.shuts_down.has_value());
      EXPECT_FALSE(admission.evicted_stalled_stream);
      connection->hold = std::move(admission.hold);
      if (step.shuts_down) {
        expected_shut_down[*step.shuts_down] = true;
        ++expected_evictions;
      }
      for (std::size_t earlier = 0; earlier <= index; ++earlier) {
        if (!connections[earlier]) continue;
        EXPECT_EQ(connections[earlier]->was_shut_down(), expected_shut_down[earlier]) << "connection " << earlier;
        if (connections[earlier]->hold) {
          EXPECT_EQ(connections[earlier]->hold->was_evicted(), expected_shut_down[earlier]) << "connection " << earlier;
        }
      }
    }
    EXPECT_EQ(slots.intake_evictions(), expected_evictions);
    EXPECT_EQ(slots.evictions(), 0u);
  }
}

TEST(ConnectionSlots, EveryConnectionGivesItsSlotBackWhetherShutDownOrNot) {
  ConnectionSlots slots({.max_connections = 8, .per_address = 8, .max_intake = 2});
  std::vector<std::unique_ptr<PairedConnection>> connections;
  for (int i = 0; i < 6; ++i) {
    auto& connection = connections.emplace_back(std::make_unique<PairedConnection>());
    connection->hold = slots.admit("10.0.0." + std::to_string(i), connection->server).hold;
    ASSERT_NE(connection->hold, nullptr) << i;
  }
  // Four were shut down for the last four, and each is still counted until it lets go.
  EXPECT_EQ(slots.intake_evictions(), 4u);
  EXPECT_EQ(slots.open_connections(), 6u);
  connections[1]->hold->head_complete();  // an evicted connection that read its head anyway
  connections.clear();
  EXPECT_EQ(slots.open_connections(), 0u);
  // Nothing of them is left in the intake: the bound counts from zero again.
  for (int i = 0; i < 3; ++i) {
    auto& connection = connections.emplace_back(std::make_unique<PairedConnection>());
    connection->hold = slots.admit("10.0.0.1" + std::to_string(i), connection->server).hold;
    ASSERT_NE(connection->hold, nullptr) << i;
  }
  EXPECT_EQ(slots.intake_evictions(), 5u);
  EXPECT_TRUE(connections[0]->was_shut_down());
  EXPECT_FALSE(connections[1]->was_shut_down());
}

}  // namespace
}  // namespace corvane::proxy
