// Field, fault and body extraction from SOAP answers, the error classes callers branch on, the
// envelope, and UPnP times.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <optional>
#include <string>

#include "upnp/soap/action.hpp"
#include "upnp/soap/parsing.hpp"
#include "upnp/soap/track_duration_sanitize.hpp"

namespace corvane::soap {
namespace {

TEST(SoapParsing, extract_xml_field_takes_only_bare_tags) {
  struct Case {
    std::string xml;
    std::string element;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"<RelTime>0:01:02</RelTime>", "RelTime", "0:01:02"},
      {"<RelTime/>", "RelTime", std::nullopt},
      {"<RelTime>0:01:02", "RelTime", std::nullopt},
      {"<u:RelTime>1</u:RelTime>", "RelTime", std::nullopt},
      {"<RelTime a=\"1\">1</RelTime>", "RelTime", std::nullopt},
      {"<T> a &amp; b </T><T>second</T>", "T", " a &amp; b "},
      {"<T></T>", "T", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_xml_field(c.xml, c.element), c.expected) << c.xml;
}

TEST(SoapParsing, soap_error_response_body_recovers_the_body) {
  struct Case {
    std::string text;
    std::string body;
  };
  const Case cases[] = {
      {"UPnP error: <x>body</x>", "<x>body</x>"},
      {"SOAP error 500 Internal Server Error: <f>: inner</f>", "<f>: inner</f>"},
      {"SOAP error 500 Internal Server Error: ", ""},
      {"SOAP error without separator", "SOAP error without separator"},
      {"error sending request: connection refused", "error sending request: connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(soap_error_response_body(c.text), c.body) << c.text;
}

TEST(SoapParsing, upnp_fault_fields_are_found_independently) {
  EXPECT_EQ(parse_upnp_fault_fields("<errorCode> 701 </errorCode>"), (UpnpFaultFields{"701", std::nullopt}));
  EXPECT_EQ(parse_upnp_fault_fields("<errorCode></errorCode>"), (UpnpFaultFields{"", std::nullopt}));
  EXPECT_EQ(parse_upnp_fault_fields("<errorCode>714</errorCode><errorDescription> Illegal MIME </errorDescription>"),
            (UpnpFaultFields{"714", " Illegal MIME "}));
  EXPECT_EQ(parse_upnp_fault_fields("<u:errorCode>1</u:errorCode><errorCode>2"), (UpnpFaultFields{}));
}

TEST(SoapParsing, playback_errors_are_classified_by_their_phrases) {
  struct Case {
    std::string text;
    PlaybackErrorClass expected;
  };
  const Case cases[] = {
      {"UPnP error: <body/>", PlaybackErrorClass::UpnpFault},
      {"SOAP error 500 Internal Server Error: <errorCode>701</errorCode>", PlaybackErrorClass::UpnpFault},
      {"SOAP error 500 Internal Server Error: <html>oops</html>", PlaybackErrorClass::SoapFault},
      {"error sending request for url (http://x/): connection refused", PlaybackErrorClass::Transient},
      {"operation TIMED OUT", PlaybackErrorClass::Transient},
      {"builder error: invalid url", PlaybackErrorClass::Transient},
      {"relative URL without a base", PlaybackErrorClass::Transient},
      {"response body too large", PlaybackErrorClass::SoapFault},
      {"", PlaybackErrorClass::SoapFault},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_playback_error(c.text), c.expected) << c.text;
  EXPECT_EQ(to_text(PlaybackErrorClass::Transient), "Transient");
  EXPECT_EQ(to_text(PlaybackErrorClass::UpnpFault), "UpnpFault");
}

TEST(SoapParsing, a_fault_is_named_by_its_code_and_a_request_without_an_answer_by_none) {
  struct Case {
    std::string text;
    bool names_701;
  };
  const Case cases[] = {
      {"SOAP error 500 Internal Server Error: <errorCode>701</errorCode>", true},
      {"UPnP error: <UPnPError><errorCode> 701 </errorCode></UPnPError>", true},
      {"UPnP error: 701", true},
      {"SOAP error 500 Internal Server Error: <errorCode>7011</errorCode>", false},
      {"UPnP error: <UPnPError><errorCode>402</errorCode><errorDescription>701</errorDescription></UPnPError>", false},
      // A timed-out or refused request to a renderer listening on port 37011.
      {"error sending request for url (http://10.77.6.3:37011/AVTransport/control): timed out: Operation timed out "
       "after 1000 milliseconds with 0 bytes received",
       false},
      {"error sending request for url (http://10.0.0.7:47010/AVTransport/control): connection refused", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_upnp_fault(c.text, "701"), c.names_701) << c.text;
}

constexpr const char* kFaultEnvelope =
    R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault>)"
    R"(<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>)"
    R"(<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>701</errorCode></UPnPError>)"
    R"(</detail></s:Fault></s:Body></s:Envelope>)";

TEST(SoapParsing, only_a_fault_element_counts_as_a_upnp_error_in_a_success_answer) {
  struct Case {
    std::string body;
    bool is_fault;
  };
  const Case cases[] = {
      {kFaultEnvelope, true},
      // A fault whose detail is a bare errorCode, under another envelope prefix.
      {R"(<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>)"
       R"(<SOAP-ENV:Fault><detail><errorCode>501</errorCode></detail></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>)",
       true},
      // A fault without UPnP detail.
      {R"(<s:Envelope xmlns:s="x"><s:Body><s:Fault><faultcode>s:Server</faultcode></s:Fault></s:Body></s:Envelope>)",
       false},
      // A track title or returned metadata that merely names the words.
      {R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><u:GetMediaInfoResponse>)"
       R"(<CurrentURIMetaData>&lt;dc:title&gt;errorCode UPnPError&lt;/dc:title&gt;</CurrentURIMetaData>)"
       R"(</u:GetMediaInfoResponse></s:Body></s:Envelope>)",
       false},
      {"not xml with errorCode", false},
      {"", false},
      {R"(<!DOCTYPE x [<!ENTITY a "errorCode">]><s:Envelope xmlns:s="x"><s:Body><s:Fault>&a;</s:Fault></s:Body></s:Envelope>)",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_upnp_fault_element(c.body), c.is_fault) << c.body;
  EXPECT_FALSE(has_upnp_fault_element(std::string(kMaxSoapResponseBytes + 1, ' ')));
}

TEST(SoapEnvelope, follows_the_fixed_template_and_keeps_six_spaces_without_arguments) {
  EXPECT_EQ(build_envelope("urn:schemas-upnp-org:service:AVTransport:1", "Stop", ""),
            "<?xml version=\"1.0\"?>\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
            "            s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
            "  <s:Body>\n"
            "    <u:Stop xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">\n"
            "      \n"
            "    </u:Stop>\n"
            "  </s:Body>\n"
            "</s:Envelope>");
}

TEST(SoapEnvelope, argument_values_round_trip_through_an_xml_reader_escaped_once) {
  const std::string values[] = {
      "http://10.0.0.2:9000/stream/a?x=1&token=abc&exp=2",
      "Tom & Jerry <live> \"quoted\" 'single'",
      "Björk – Jóga ♪ 東京",
      "&amp; already looks escaped",
      R"(<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/"><item><dc:title>A &amp; B</dc:title></item></DIDL-Lite>)",
  };
  for (const auto& value : values) {
    const auto envelope = build_envelope("urn:x", "SetAVTransportURI",
                                         build_argument_xml({{"InstanceID", "0"}, {"CurrentURIMetaData", value}}));
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(envelope.c_str())) << envelope;
    const auto read = document.child("s:Envelope").child("s:Body").child("u:SetAVTransportURI")
                          .child("CurrentURIMetaData").text().get();
    EXPECT_EQ(read, value);
  }
}

TEST(SoapEnvelope, status_display_names_unknown_codes) {
  EXPECT_EQ(status_display(500), "500 Internal Server Error");
  EXPECT_EQ(status_display(200), "200 OK");
  EXPECT_EQ(status_display(599), "599 <unknown status code>");
}

TEST(TrackDurationSanitize, upnp_times_in_milliseconds) {
  struct Case {
    std::string text;
    std::uint64_t ms;
  };
  const Case cases[] = {
      {"0:03:25", 205'000},      {"0:03:25.5", 205'500},     {"0:03:25.05", 205'050},
      {"0:03:25.123456", 205'123}, {"3:25", 0},              {"0:00:00", 0},
      {"0:00:00.999", 0},        {"0:00:01", 1'000},         {"10:00:00.999", 36'000'999},
      {"10:00:01", 0},           {"12:00:00", 0},            {"13:00:00", 0},
      {"99:59:59", 0},           {"x:03:25", 205'000},       {"+1:00:00", 3'600'000},
      {"0:3:5", 185'000},        {"  0:01:00  ", 60'000},    {"NOT_IMPLEMENTED", 0},
      {"", 0},                   {"0:99:00", 5'940'000},     {"0:0:18446744073709551615", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(track_duration_sanitize::parse_upnp_time_ms(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace corvane::soap
