// Action names read from service descriptions the way devices really write them: names with
// blanks around them, blank first names, actions nested in odd places, broken documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upnp/soap/scpd.hpp"

namespace corvane::soap {
namespace {

using Names = std::vector<std::string>;

TEST(ScpdActionNames, one_name_per_action_as_an_event_reader_would_take_it) {
  struct Case {
    const char* document;
    Names names;
  };
  const Case cases[] = {
      {"<scpd><actionList><action><name>\n  Play\t</name></action></actionList></scpd>", {"Play"}},
      // A blank first name gives way to the next name text inside the same action.
      {"<scpd><actionList><action><name>  </name><name>Stop</name></action></actionList></scpd>", {"Stop"}},
      // The action's name may follow its arguments; then the first argument name is taken.
      {"<scpd><actionList><action><argumentList><argument><name>InstanceID</name></argument></argumentList>"
       "<name>Seek</name></action></actionList></scpd>",
       {"InstanceID"}},
      {"<scpd><action><name>Outside</name></action></scpd>", {}},
      {"<scpd><actionList><group><action><name>Deep</name></action></group></actionList></scpd>", {"Deep"}},
      // An inner action ends the outer one's name hunt: text after it belongs to no action.
      {"<scpd><actionList><action><action><name>Inner</name></action><name>Outer</name></action>"
       "<action><name>Next</name></action></actionList></scpd>",
       {"Inner", "Next"}},
      {"<scpd><actionList><action><name>Set&amp;Go</name></action></actionList></scpd>", {"Set&Go"}},
      {"<scpd><actionList><action><name><![CDATA[Hidden]]></name><name>Shown</name></action></actionList></scpd>",
       {"Shown"}},
      // A broken document gives the names read before the fault.
      {"<scpd><actionList><action><name>Play</name></action><action><name>Stop</name></oops>"
       "<action><name>After</name></action></actionList></scpd>",
       {"Play", "Stop"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_scpd_action_names(c.document), c.names) << c.document;
}

TEST(ScpdActionNames, set_next_found_with_blanks_around_its_name) {
  EXPECT_TRUE(scpd_supports_set_next(parse_scpd_action_names(
      "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><actionList><action><name> SetNextAVTransportURI\n"
      "</name><argumentList><argument><name>NextURI</name></argument></argumentList></action></actionList></scpd>")));
}

}  // namespace
}  // namespace corvane::soap
