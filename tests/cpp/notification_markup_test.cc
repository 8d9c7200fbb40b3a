/*
 * Checks how notification text is prepared: escape_notification_markup() turns &, < and > into
 * entities and leaves quotes and UTF-8 alone, and notification_for_server() escapes the body only
 * when told that the server reads markup. A table drives the first; the second is called with the
 * flag both ways. A NUL sets the two apart: escaping alone keeps it, while preparing for a server
 * puts U+FFFD in its place in either mode.
 */
#include "presence/notification_markup.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tarno {
namespace {

struct MarkupCase {
  const char* name;
  std::string text;
  std::string escaped;
  // GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
  // raw bytes.
  friend void PrintTo(const MarkupCase& c, std::ostream* os) { *os << c.name; }
};

class NotificationMarkup : public ::testing::TestWithParam<MarkupCase> {};

TEST_P(NotificationMarkup, ShowsTheCharactersAsTheyAre) {
  const MarkupCase& c = GetParam();
  EXPECT_EQ(escape_notification_markup(c.text), c.escaped);
}

// The lengths 10 and 13 in Utf8AndNulKept take in the literal's closing NUL after 9 and 12 bytes
// of text, so a NUL inside and one at the end must both survive. The case names become part of the
// test names and so must be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, NotificationMarkup,
    ::testing::Values(MarkupCase{"Bold", "<b>&</b>", "&lt;b&gt;&amp;&lt;/b&gt;"},
                      MarkupCase{"Link", "error: <a href=\"https://x.example\">see</a>",
                                 "error: &lt;a href=\"https://x.example\"&gt;see&lt;/a&gt;"},
                      MarkupCase{"Image", "<img src=\"file:///etc/passwd\"/>",
                                 "&lt;img src=\"file:///etc/passwd\"/&gt;"},
                      MarkupCase{"BareAmpersand", "rx & tx", "rx &amp; tx"},
                      // An entity the core wrote is text too: it must not turn into '<'.
                      MarkupCase{"EntityStaysText", "&lt;&#60;", "&amp;lt;&amp;#60;"},
                      MarkupCase{"PlainUnchanged",
                                 "Connect at start failed: timed out (os error 110)",
                                 "Connect at start failed: timed out (os error 110)"},
                      MarkupCase{"Utf8AndNulKept", std::string("caf\xC3\xA9 \0 <", 10),
                                 std::string("caf\xC3\xA9 \0 &lt;", 13)},
                      MarkupCase{"Empty", "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(NotificationForServer, EscapesTheBodyOnlyForAServerThatReadsMarkup) {
  const NotificationText text{"tarno VPN disconnected", "Reconnection stopped: <b>&</b>"};
  const NotificationText markup = notification_for_server(text, true);
  EXPECT_EQ(markup.title, text.title);
  EXPECT_EQ(markup.body, "Reconnection stopped: &lt;b&gt;&amp;&lt;/b&gt;");
  // Without markup the server shows the body as it is: escaping would show entities.
  const NotificationText plain = notification_for_server(text, false);
  EXPECT_EQ(plain.title, text.title);
  EXPECT_EQ(plain.body, text.body);
}

TEST(NotificationForServer, ANulNeitherEndsNorHidesTheBody) {
  // 11 bytes before the NUL, the NUL itself and 10 after it make 22; without the length the string
  // would end at the NUL.
  const NotificationText text{"tarno VPN disconnected", std::string("bind failed\0: <in use>", 22)};
  EXPECT_EQ(notification_for_server(text, true).body, "bind failed\xEF\xBF\xBD: &lt;in use&gt;");
  EXPECT_EQ(notification_for_server(text, false).body, "bind failed\xEF\xBF\xBD: <in use>");
}

}  // namespace
}  // namespace tarno
