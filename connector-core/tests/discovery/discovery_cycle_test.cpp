// The rules of the discovery cycle that do not need a network: the requests it sends, the
// address its M-SEARCH socket binds, how NOTIFY datagrams are read, which announced
// locations may be fetched, and which hosts the direct and pinned probes ask.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "discovery/direct_probe.hpp"
#include "discovery/discovery_cycle.hpp"
#include "discovery/manual_probe_log.hpp"
#include "discovery/pinned_probe.hpp"
#include "discovery/ssdp_sockets.hpp"
#include "discovery/ssdp_sockets_asio.hpp"

namespace corvane::upnp {
namespace {

using network_interfaces::Ipv4Address;
using network_interfaces::LanNetwork;

TEST(DiscoveryCycle, msearch_requests_are_the_exact_bytes_peers_expect) {
  EXPECT_EQ(kMediaRendererMsearch.size(), 129u);
  EXPECT_EQ(kAllDevicesMsearch.size(), 94u);
  EXPECT_TRUE(kAllDevicesMsearch.ends_with("ST: ssdp:all\r\n\r\n"));
  EXPECT_EQ(pinned_probe_message("192.168.1.9"),
            "M-SEARCH * HTTP/1.1\r\nHost: 192.168.1.9:1900\r\nMan: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n\r\n");
}

TEST(DiscoveryCycle, msearch_socket_binds_the_primary_lan_address_only_when_usable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"169.254.10.20", "0.0.0.0"}, {"127.0.0.1", "0.0.0.0"},   {"0.0.0.0", "0.0.0.0"},
      {"192.0.0.5", "0.0.0.0"},     {"", "0.0.0.0"},            {"not an address", "0.0.0.0"},
      {"192.0.0.8", "192.0.0.8"},   {"192.168.0.7", "192.168.0.7"}, {" 10.0.0.4\n", "10.0.0.4"},
  };
  for (const auto& [primary, expected] : cases) {
    EXPECT_EQ(msearch_egress_address(primary).to_string(), expected) << "primary=" << primary;
  }
}

TEST(DiscoveryCycle, notify_datagrams_are_read_by_their_markers) {
  const std::string renderer = "NT: urn:schemas-upnp-org:device:MediaRenderer:1\r\n";
  const std::vector<std::pair<std::string, NotifyAnnouncement>> cases = {
      {"NOTIFY * HTTP/1.1\r\n" + renderer + "NTS: ssdp:alive\r\nLOCATION: http://a/d.xml\r\n\r\n",
       NotifyAnnouncement::MediaRendererAlive},
      {"NOTIFY * HTTP/1.1\r\n" + renderer + "NTS: ssdp:byebye\r\n\r\n", NotifyAnnouncement::MediaRendererByebye},
      {"NOTIFY * HTTP/1.1\r\n" + renderer + "nts: SSDP:BYEBYE\r\n\r\n", NotifyAnnouncement::MediaRendererByebye},
      {"NOTIFY * HTTP/1.1\r\n" + renderer + "X-Note: ssdp:bye\r\n\r\n", NotifyAnnouncement::MediaRendererByebye},
      // A media server that never mentions the renderer type.
      {"NOTIFY * HTTP/1.1\r\nNT: urn:schemas-upnp-org:device:MediaServer:1\r\nNTS: ssdp:alive\r\n\r\n",
       NotifyAnnouncement::Ignored},
      // Another control point's search for renderers.
      {"M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n",
       NotifyAnnouncement::Ignored},
  };
  for (const auto& [datagram, expected] : cases) EXPECT_EQ(classify_notify(datagram), expected) << datagram;
}

TEST(DiscoveryCycle, only_http_locations_inside_a_lan_network_are_fetched) {
  const std::vector<LanNetwork> lan = {{*Ipv4Address::parse("192.168.1.5"), 24}, {*Ipv4Address::parse("10.1.0.2"), 16}};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://192.168.1.20:49152/description.xml", true},
      {"http://10.1.77.3/d.xml", true},
      {"http://192.168.2.20:49152/description.xml", false},
      {"http://8.8.8.8/description.xml", false},
      {"https://192.168.1.20/description.xml", false},
      {"http://printer.local/description.xml", false},
      {"not a url", false},
  };
  for (const auto& [location, expected] : cases) EXPECT_EQ(is_location_on_lan(location, lan), expected) << location;
  EXPECT_FALSE(is_location_on_lan("http://192.168.1.20/d.xml", {}));
}

TEST(DiscoveryCycle, notify_queue_hands_everything_over_once_and_collapses_repeats) {
  NotifyLocationQueue queue;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.push("http://10.0.0.2:1400/xml/device_description.xml", "10.0.0.2"));
  auto taken = queue.take_all();
  EXPECT_EQ(taken.locations, (std::vector<std::string>{"http://10.0.0.2:1400/xml/device_description.xml"}));
  EXPECT_EQ(taken.dropped, 0u);
  EXPECT_TRUE(queue.take_all().locations.empty());
}

TEST(DiscoveryCycle, notify_queue_gives_each_sender_a_share_and_counts_what_it_drops) {
  NotifyLocationQueue queue;
  const auto flood_location = [](int i) { return "http://10.0.0.66:" + std::to_string(1000 + i) + "/d.xml"; };
  for (int i = 0; i < 5000; ++i) queue.push(flood_location(i), "10.0.0.66");
  // The flooding host filled its own share only; a real device is still heard.
  EXPECT_TRUE(queue.push("http://10.0.0.2:1400/d.xml", "10.0.0.2"));
  auto taken = queue.take_all();
  EXPECT_EQ(taken.locations.size(), kNotifyLocationsPerSource + 1);
  EXPECT_EQ(taken.locations.back(), "http://10.0.0.2:1400/d.xml");
  EXPECT_EQ(taken.dropped, 5000u - kNotifyLocationsPerSource);

  // Many senders together meet the queue's own bound.
  std::size_t accepted = 0;
  for (int host = 1; host <= 254; ++host) {
    for (std::size_t i = 0; i < kNotifyLocationsPerSource; ++i) {
      const std::string address = "10.1.0." + std::to_string(host);
      accepted += queue.push("http://" + address + ":" + std::to_string(2000 + i) + "/d.xml", address) ? 1 : 0;
    }
  }
  EXPECT_EQ(accepted, kNotifyQueueCapacity);
  taken = queue.take_all();
  EXPECT_EQ(taken.locations.size(), kNotifyQueueCapacity);
  EXPECT_EQ(taken.dropped, 254 * kNotifyLocationsPerSource - kNotifyQueueCapacity);
  // A take starts every share afresh.
  EXPECT_TRUE(queue.push(flood_location(1), "10.0.0.66"));
}

TEST(DiscoveryCycle, notify_queue_hands_fresh_locations_over_early_within_the_same_bounds) {
  int rings = 0;
  NotifyLocationQueue queue([&rings] { ++rings; });
  const auto flood_location = [](std::size_t i) { return "http://10.0.0.66:" + std::to_string(1000 + i) + "/d.xml"; };
  for (std::size_t i = 0; i < kNotifyLocationsPerSource; ++i) {
    EXPECT_TRUE(queue.push(flood_location(i), "10.0.0.66"));
    EXPECT_EQ(queue.take_fresh(), std::vector<std::string>{flood_location(i)});
  }
  EXPECT_EQ(rings, static_cast<int>(kNotifyLocationsPerSource));
  // Handed over early, still counted: the share is spent and a repeat neither queues nor rings.
  EXPECT_FALSE(queue.push(flood_location(99), "10.0.0.66"));
  EXPECT_TRUE(queue.push(flood_location(0), "10.0.0.66"));
  EXPECT_TRUE(queue.take_fresh().empty());
  EXPECT_EQ(rings, static_cast<int>(kNotifyLocationsPerSource));

  queue.note_registered_early(2);
  auto taken = queue.take_all();
  EXPECT_TRUE(taken.locations.empty());
  EXPECT_EQ(taken.dropped, 1u);
  EXPECT_EQ(taken.registered_early, 2u);
  EXPECT_EQ(queue.take_all().registered_early, 0u);
  EXPECT_TRUE(queue.push(flood_location(99), "10.0.0.66"));
}

TEST(DiscoveryCycle, notify_listener_queues_only_locations_of_the_sender_itself) {
  const auto alive = [](const std::string& location) {
    return "NOTIFY * HTTP/1.1\r\nNT: urn:schemas-upnp-org:device:MediaRenderer:1\r\nNTS: ssdp:alive\r\nLOCATION: " +
           location + "\r\n\r\n";
  };
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://10.0.0.2:1400/d.xml", true},
      {" http://10.0.0.2:49152/d.xml ", true},
      // Another LAN host, this computer, loopback, and a scheme other than http.
      {"http://10.0.0.3:1400/d.xml", false},
      {"http://10.0.0.1:8080/d.xml", false},
      {"http://127.0.0.1:8080/d.xml", false},
      {"https://10.0.0.2/d.xml", false},
  };
  for (const auto& [location, queued] : cases) {
    NotifyLocationQueue queue;
    handle_notify_datagram(alive(location), "10.0.0.2", queue, nullptr, nullptr);
    EXPECT_EQ(queue.take_all().locations.size(), queued ? 1u : 0u) << location;
  }
}

TEST(DiscoveryCycle, empty_registry_scans_aggressively) {
  EXPECT_EQ(choose_profile(0), DiscoveryScanProfile::Aggressive);
  EXPECT_EQ(choose_profile(1), DiscoveryScanProfile::Standard);
  EXPECT_EQ(profile_name(DiscoveryScanProfile::Standard), "Standard");
  EXPECT_EQ(profile_name(DiscoveryScanProfile::Aggressive), "Aggressive");
  EXPECT_EQ(profile_label(DiscoveryScanProfile::Aggressive), "aggressive");
}

TEST(DiscoveryCycle, direct_probe_asks_eleven_descriptor_candidates_per_unregistered_host) {
  const auto candidates = direct_probe_candidates();
  ASSERT_EQ(candidates.size(), 11u);
  EXPECT_EQ(candidates.front(), (discovery_probes::DescriptorProbe{38400, "/description.xml"}));
  EXPECT_EQ(candidates[7], (discovery_probes::DescriptorProbe{1400, "/xml/device_description.xml"}));
  EXPECT_EQ(candidates.back(), (discovery_probes::DescriptorProbe{2869, "/description.xml"}));

  const auto hosts = direct_probe_hosts(*Ipv4Address::parse("192.168.1.5"), {"192.168.1.20", "10.0.0.20"});
  ASSERT_EQ(hosts.size(), 252u);
  EXPECT_EQ(hosts.front(), "192.168.1.1");
  EXPECT_EQ(hosts.back(), "192.168.1.254");
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), "192.168.1.5"), 0);
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), "192.168.1.20"), 0);
}

TEST(DiscoveryCycle, pinned_probe_skips_registered_addresses_and_keeps_repeats) {
  const std::unordered_set<std::string> registered = {"192.168.1.20"};
  EXPECT_TRUE(pinned_addresses_to_probe({"192.168.1.20"}, registered).empty());
  EXPECT_EQ(pinned_addresses_to_probe({"192.168.1.20", "192.168.1.30", "192.168.1.30", "den.local"}, registered),
            (std::vector<std::string>{"192.168.1.30", "192.168.1.30", "den.local"}));
}

TEST(DiscoveryCycle, probe_url_parts_give_port_and_path) {
  EXPECT_EQ(parse_probe_url_parts("http://10.0.0.2:1400/xml/device_description.xml"),
            (std::pair<std::uint16_t, std::string>{1400, "/xml/device_description.xml"}));
  EXPECT_EQ(parse_probe_url_parts("http://10.0.0.2/description.xml"),
            (std::pair<std::uint16_t, std::string>{80, "/description.xml"}));
}

TEST(DiscoveryCycle, datagram_text_replaces_invalid_utf8) {
  EXPECT_EQ(decode_datagram_text("LOCATION: a\xff" "b"), "LOCATION: a\xEF\xBF\xBD" "b");
  EXPECT_EQ(decode_datagram_text("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace corvane::upnp
