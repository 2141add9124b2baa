#include "renderers/raat/sood_subnet_scan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "renderers/raat/sood_datagram.hpp"

namespace corvane::upnp {
namespace {

std::string answer(const std::vector<std::pair<std::string, std::string>>& properties, char type = 'R') {
  std::string out = std::string("SOOD\x02", 5) + type;
  for (const auto& [name, value] : properties) {
    out.push_back(static_cast<char>(name.size()));
    out += name;
    out.push_back(static_cast<char>(value.size() >> 8));
    out.push_back(static_cast<char>(value.size() & 0xff));
    out += value;
  }
  return out;
}

std::optional<SoodDeviceInfo> record(const std::string& datagram) {
  return sood_record_from_reply(raat::as_bytes(datagram), "10.0.0.5", "ephemeral", SoodReplyLog::Scan);
}

TEST(SoodReply, naming_identity_and_port_rules) {
  auto den = record(answer({{"name", ""}, {"display_name", "Den"}, {"tcp_port", "+9200"}, {"_tid", "t1"}}));
  ASSERT_TRUE(den);
  EXPECT_EQ(den->name, "Den");
  EXPECT_EQ(den->raat_port, 9200);
  // The echoed transaction id names the query, not the device.
  EXPECT_EQ(den->unique_id, "");
  EXPECT_EQ(den->ip, "10.0.0.5");

  auto empty_uid = record(answer({{"unique_id", ""}, {"_tid", "t2"}, {"model", "M1"}}));
  EXPECT_EQ(empty_uid->unique_id, "");
  EXPECT_EQ(empty_uid->name, "M1");
  EXPECT_EQ(empty_uid->model, "M1");

  EXPECT_EQ(record(answer({{"vendor", "V"}}))->manufacturer, "V");
  EXPECT_EQ(record(answer({{"manufacturer", ""}, {"vendor", "V"}}))->manufacturer, "");
  EXPECT_EQ(record(answer({{"mfr", "F"}, {"vendor", "V"}}))->manufacturer, "F");
  // A text line carries the port when the property does not read.
  EXPECT_EQ(record(answer({{"tcp_port", "70000"}, {"x", "\ntcp_port=9100\n"}}))->raat_port, 9100);
}

TEST(SoodReply, only_endpoint_answers_make_records) {
  EXPECT_FALSE(record(answer({{"name", "echo"}}, 'Q')));
  EXPECT_FALSE(record("garbage"));
  EXPECT_FALSE(record(std::string("SOOD\x03R", 6)));
}

TEST(SoodReply, renderer_ids) {
  SoodDeviceInfo device;
  device.ip = "192.168.1.40";
  EXPECT_EQ(sood_renderer_id(device), "raat-192-168-1-40");
  device.unique_id = "abc";
  EXPECT_EQ(sood_renderer_id(device), "raat-abc");

  // Two endpoints without a unique id answering one query both echo its transaction id.
  const auto datagram = answer({{"_tid", "q-1"}, {"name", "Cellar"}});
  const auto first = sood_record_from_reply(raat::as_bytes(datagram), "10.0.0.5", "ephemeral", SoodReplyLog::Scan);
  const auto second = sood_record_from_reply(raat::as_bytes(datagram), "10.0.0.6", "ephemeral", SoodReplyLog::Scan);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(sood_renderer_id(*first), "raat-10-0-0-5");
  EXPECT_EQ(sood_renderer_id(*second), "raat-10-0-0-6");
}

TEST(SoodSenderPolicy, lan_or_queried_senders_but_never_this_machine) {
  SoodSenderPolicy policy;
  policy.lan_networks = {{*network_interfaces::Ipv4Address::parse("192.168.1.20"), 24}};
  policy.own_addresses = {"192.168.1.20"};
  policy.queried_addresses = {"10.9.0.7"};
  EXPECT_TRUE(policy.accepts("192.168.1.30"));
  EXPECT_TRUE(policy.accepts("10.9.0.7"));
  EXPECT_FALSE(policy.accepts("192.168.1.20"));
  EXPECT_FALSE(policy.accepts("192.168.2.30"));
  EXPECT_FALSE(policy.accepts("10.9.0.8"));
  EXPECT_FALSE(policy.accepts("8.8.8.8"));
  EXPECT_FALSE(policy.accepts(""));
}

TEST(SoodTargets, cross_subnet_addresses_only_dotted_and_once) {
  const network_interfaces::SubnetBase primary{192, 168, 1};
  EXPECT_EQ(cross_subnet_targets({"10.0.5.7", "192.168.1.9", "kitchen-player", "10.0.5.8:9003", "10.0.5.7"},
                                 {"10.0.6.1", "fe80::1"}, primary),
            (std::vector<std::string>{"10.0.5.7", "10.0.6.1"}));
}

TEST(SoodNames, get_info_fills_what_the_answer_left_empty) {
  SoodDeviceInfo device;
  device.ip = "10.0.0.5";
  extract_name_from_json(nlohmann::json::parse(R"({"info":{"display_name":"Study","name":"x","model":"X1"}})"), device);
  EXPECT_EQ(device.name, "Study");
  EXPECT_EQ(device.model, "X1");

  SoodDeviceInfo other;
  // An empty name is passed over for the next key with text; a present "model" decides the
  // model even when it is not text.
  extract_name_from_json(nlohmann::json::parse(R"({"name":"","model":null,"model_name":"Y"})"), other);
  EXPECT_EQ(other.name, "Y");
  EXPECT_EQ(other.model, "");
  SoodDeviceInfo unnamed;
  extract_name_from_json(nlohmann::json::parse("[1,2]"), unnamed);
  EXPECT_EQ(unnamed.name, "");
}

}  // namespace
}  // namespace corvane::upnp
