#include "upnp/upnp_description.hpp"

#include <gtest/gtest.h>

#include "discovery/discovery_probes.hpp"

namespace corvane::upnp_description {
namespace {

std::string service(std::string_view type, std::string_view control, std::string_view scpd = "/scpd.xml") {
  return "<service><serviceType>" + std::string(type) + "</serviceType><serviceId>x</serviceId><SCPDURL>" +
         std::string(scpd) + "</SCPDURL><controlURL>" + std::string(control) +
         "</controlURL><eventSubURL>/ev</eventSubURL></service>";
}

std::string document(std::string_view root_device) {
  return R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major></specVersion>)" +
         std::string(root_device) + "</root>";
}

constexpr std::string_view kAvt = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr std::string_view kRc = "urn:schemas-upnp-org:service:RenderingControl:1";
constexpr std::string_view kCm = "urn:schemas-upnp-org:service:ConnectionManager:1";
constexpr std::string_view kOhPlaylist = "urn:av-openhome-org:service:Playlist:1";

TEST(UpnpDescription, plain_renderer_yields_identity_and_control_urls) {
  const auto text = document(
      "<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
      "<friendlyName>  Living &amp; Room </friendlyName><manufacturer>Acme</manufacturer><modelName>S1</modelName>"
      "<UDN>uuid:1234-abcd</UDN><UDN>uuid:other</UDN><serviceList>" +
      service(kAvt, "/avt/ctl", "/avt.xml") + service(kRc, "/rc/ctl") + service(kCm, "/cm/ctl") +
      "</serviceList></device>");
  const auto parsed = parse_upnp_description(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->friendly_name, "Living & Room");
  EXPECT_EQ(parsed->udn, "1234-abcd");
  EXPECT_EQ(parsed->manufacturer, "Acme");
  EXPECT_EQ(parsed->model_name, "S1");
  EXPECT_EQ(parsed->avtransport_control_url, "/avt/ctl");
  EXPECT_EQ(parsed->rendering_control_url, "/rc/ctl");
  EXPECT_EQ(parsed->connection_manager_control_url, "/cm/ctl");
  EXPECT_TRUE(parsed->has_avtransport);
  EXPECT_EQ(avtransport_scpd_relative_url(text), "/avt.xml");
  EXPECT_EQ(parse_document_services(text).size(), 3u);
}

TEST(UpnpDescription, embedded_media_renderer_is_chosen_with_root_fallbacks) {
  const auto text = document(
      "<device><deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType><friendlyName>Root</friendlyName>"
      "<manufacturer>RootMaker</manufacturer><UDN>uuid:root</UDN><deviceList>"
      "<device><deviceType>urn:x:device:Other:1</deviceType><friendlyName>Other</friendlyName><UDN>uuid:other</UDN>"
      "<serviceList>" + service(kRc, "/first-rc") + "</serviceList></device>"
      "<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><UDN>uuid:mr</UDN><serviceList>" +
      service(kRc, "/second-rc") + service(kAvt, "/mr-avt") + "</serviceList></device>"
      "</deviceList></device>");
  const auto tree = parse_device_tree(text);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->devices.size(), 3u);
  EXPECT_EQ(tree->devices[0].children, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(best_device_index(tree->devices, 0), 2u);
  const auto parsed = parse_upnp_description(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->udn, "mr");
  EXPECT_EQ(parsed->friendly_name, "Root");  // the renderer has none of its own
  EXPECT_EQ(parsed->manufacturer, "RootMaker");
  EXPECT_EQ(parsed->avtransport_control_url, "/mr-avt");
  EXPECT_EQ(parsed->rendering_control_url, "/first-rc");  // first in document order
}

TEST(UpnpDescription, openhome_device_is_chosen_when_no_renderer_plays) {
  const auto text = document(
      "<device><deviceType>root</deviceType><friendlyName>Root</friendlyName><deviceList>"
      "<device><deviceType>urn:linn-co-uk:device:Source:1</deviceType><friendlyName>OH</friendlyName><serviceList>" +
      service(kOhPlaylist, "/pl") + service("urn:av-openhome-org:service:Product:1", "/product") +
      "</serviceList></device>"
      "<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><friendlyName>MR</friendlyName>"
      "<serviceList>" + service(kRc, "/rc") + "</serviceList></device></deviceList></device>");
  const auto parsed = parse_upnp_description(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->friendly_name, "OH");
  EXPECT_EQ(parsed->openhome_playlist_control_url, "/pl");
  EXPECT_FALSE(parsed->has_avtransport);
  ASSERT_TRUE(parsed->openhome_services.playlist);
  ASSERT_TRUE(parsed->openhome_services.product);
}

TEST(UpnpDescription, reading_rules_for_names_order_and_markup) {
  // Prefixed names count, capitalised ones do not; controlURL before serviceType still lands
  // in the right slot; CDATA is never read.
  const auto text = document(
      "<dev:device xmlns:dev='x'><DeviceType>nope</DeviceType><deviceType>urn:MediaRenderer</deviceType>"
      "<friendlyName><![CDATA[Hidden]]></friendlyName><UDN>uuid:u</UDN><serviceList>"
      "<service><controlURL>/late-avt</controlURL><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType></service>"
      "</serviceList></dev:device>");
  const auto tree = parse_device_tree(text);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->devices.size(), 1u);
  EXPECT_EQ(tree->devices[0].device_type, "urn:MediaRenderer");
  EXPECT_EQ(tree->devices[0].friendly_name, "");
  EXPECT_EQ(tree->devices[0].avtransport_control_url, "/late-avt");
  EXPECT_EQ(local_tag("dev:device"), "device");
  EXPECT_EQ(local_tag("a:b:\xFF"), "\xEF\xBF\xBD");
}

TEST(UpnpDescription, widest_icon_wins_and_ties_go_to_the_later_one) {
  const auto icon = [](std::string_view width, std::string_view url, std::string_view height = "7") {
    return "<icon><mimetype>image/png</mimetype><width>" + std::string(width) + "</width><height>" +
           std::string(height) + "</height><url>" + std::string(url) + "</url></icon>";
  };
  struct Case {
    std::string icons;
    std::string url;
    std::uint32_t width;
    std::uint32_t height;
  };
  const std::vector<Case> cases = {
      {icon("48", "/48", "40") + icon("120", "/120", "90"), "/120", 120, 90},
      {icon("120", "/120", "90") + icon("48", "/48", "40"), "/120", 120, 90},
      {icon("120", "/a", "1") + icon("120", "/b", "2"), "/b", 120, 2},
      {icon("big", "/nan") + icon("0", "/zero", "big"), "/zero", 0, 0},
      {icon("64", "/64") + icon("big", "/nan"), "/64", 64, 7},
      {icon("+32", "/plus", "+16") + icon("-5", "/neg"), "/plus", 32, 16},
      {icon("4294967296", "/huge"), "/huge", 0, 7},
      {"<icon><width>500</width><height>400</height></icon>", "", 0, 0},
  };
  for (const auto& [icons, url, width, height] : cases) {
    const auto tree = parse_device_tree(document("<device><iconList>" + icons + "</iconList></device>"));
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->devices[0].icon_url, url) << icons;
    EXPECT_EQ(tree->devices[0].icon_width, width) << icons;
    EXPECT_EQ(tree->devices[0].icon_height, height) << icons;
  }
  const auto parsed = parse_upnp_description(document(
      "<device><UDN>uuid:i</UDN><iconList>" + icon("120", "/wide", "60") + "</iconList></device>"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->icon_url, "/wide");
  EXPECT_EQ(parsed->icon_width, 120u);
  EXPECT_EQ(parsed->icon_height, 60u);
}

TEST(UpnpDescription, malformed_text_keeps_what_was_read_before_the_fault) {
  const auto complete_device = "<device><friendlyName>Kept</friendlyName><UDN>uuid:k</UDN><serviceList>" +
                               service(kAvt, "/avt") + "</serviceList></device>";
  // Unclosed document after a complete root device.
  const auto unclosed = parse_upnp_description("<root>" + complete_device + "<specVersion>");
  ASSERT_TRUE(unclosed);
  EXPECT_EQ(unclosed->friendly_name, "Kept");
  EXPECT_EQ(unclosed->avtransport_control_url, "/avt");

  // A mismatched end tag stops reading: nothing after it is seen.
  const auto mismatched = parse_device_tree(
      "<root><device><friendlyName>A</friendlyName></wrong><UDN>uuid:late</UDN></device></root>");
  ASSERT_TRUE(mismatched);
  EXPECT_EQ(mismatched->devices[0].friendly_name, "A");
  EXPECT_EQ(mismatched->devices[0].udn, "");

  // A service cut off before its end tag never reaches the service list.
  const auto cut_service = parse_device_tree("<root><device><serviceList><service><serviceType>" +
                                             std::string(kRc) + "</serviceType><controlURL>/rc</controlURL>");
  ASSERT_TRUE(cut_service);
  EXPECT_TRUE(cut_service->services.empty());
  EXPECT_EQ(cut_service->devices[0].rendering_control_url, "/rc");

  // A device start tag cut off mid-way is no device.
  EXPECT_FALSE(parse_device_tree("<root><device"));
  EXPECT_FALSE(parse_device_tree("<root><device/></root>"));  // an empty element opens nothing
  EXPECT_FALSE(parse_device_tree("<html><body>404</body></html>"));
  EXPECT_FALSE(parse_device_tree(""));
  EXPECT_FALSE(parse_upnp_description("{\"device\": 1}"));
}

TEST(UpnpDescription, hostile_documents_are_read_without_expansion) {
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;\">]><root><device><friendlyName>&lol3;</friendlyName>"
      "<manufacturer>&#x41;&#66;&lt;</manufacturer><modelName>&#0;</modelName>"
      "<UDN>uuid:x</UDN></device></root>";
  const auto tree = parse_device_tree(laughs);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->devices[0].friendly_name, "");  // unknown entity: text skipped
  EXPECT_EQ(tree->devices[0].manufacturer, "AB<");
  EXPECT_EQ(tree->devices[0].model_name, "");
  EXPECT_EQ(tree->devices[0].udn, "x");

  const std::string external =
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><root><device><friendlyName>&x;</friendlyName>"
      "</device></root>";
  ASSERT_TRUE(parse_device_tree(external));
  EXPECT_EQ(parse_device_tree(external)->devices[0].friendly_name, "");

  std::string oversized = document("<device><friendlyName>big</friendlyName></device>");
  oversized.insert(oversized.size() - 7, std::string(kMaxDescriptionBytes, ' '));
  EXPECT_FALSE(parse_device_tree(oversized));

  // Deep nesting neither overflows the stack nor fills memory: reading stops at the cap.
  const auto nest = [&](std::size_t depth) {
    std::string deep = "<root>";
    for (std::size_t i = 0; i < depth; ++i) deep += "<device>";
    return deep + "<serviceList>" + service(kAvt, "/deep") + "</serviceList>";
  };
  const auto within = parse_upnp_description(nest(kMaxDevices));
  ASSERT_TRUE(within);
  EXPECT_EQ(within->avtransport_control_url, "/deep");
  const auto beyond = parse_device_tree(nest(100000));
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->devices.size(), kMaxDevices);
  EXPECT_TRUE(beyond->services.empty());
}

TEST(UpnpDescription, sonos_bonded_satellite_is_recognised_only_when_nothing_plays) {
  const auto sonos = [](std::string_view name, std::string_view renderer_services) {
    return document("<device><deviceType>urn:schemas-upnp-org:device:ZonePlayer:1</deviceType><friendlyName>" +
                    std::string(name) +
                    "</friendlyName><deviceList><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1"
                    "</deviceType><serviceList>" + std::string(renderer_services) +
                    "</serviceList></device></deviceList></device>");
  };
  EXPECT_EQ(sonos_bonded_satellite_friendly_name(sonos("Kitchen", service(kAvt, "/avt"))), std::nullopt);
  EXPECT_EQ(sonos_bonded_satellite_friendly_name(sonos("  Kitchen (Sat) ", service(kRc, "/rc"))), "Kitchen (Sat)");
  EXPECT_EQ(sonos_bonded_satellite_friendly_name(sonos("   ", service(kRc, "/rc"))), std::nullopt);
}

TEST(DiscoveryProbes, candidates_put_given_ports_first_without_repeats) {
  EXPECT_EQ(discovery_probes::descriptor_probes({0}).size(), 13u);
  const auto with_1400 = discovery_probes::descriptor_probes({1400});
  ASSERT_EQ(with_1400.size(), 13u);
  EXPECT_EQ(with_1400[0], (discovery_probes::DescriptorProbe{1400, "/description.xml"}));
  EXPECT_EQ(with_1400[1], (discovery_probes::DescriptorProbe{1400, "/xml/device_description.xml"}));
  EXPECT_EQ(with_1400[2], (discovery_probes::DescriptorProbe{38400, "/description.xml"}));
  EXPECT_EQ(with_1400[9], (discovery_probes::DescriptorProbe{60006, "/description.xml"}));
  const auto with_80 = discovery_probes::descriptor_probes({80, 80});
  ASSERT_EQ(with_80.size(), 15u);
  EXPECT_EQ(with_80[2].port, 38400);
  EXPECT_EQ(discovery_probes::descriptor_probe_urls("10.0.0.5", {})[12], "http://10.0.0.5:49152/rootDesc.xml");
}

}  // namespace
}  // namespace corvane::upnp_description
