/*
 * Checks the icon name, title, status line and disconnect flag that the status view gives for each
 * state, along with the fixed menu labels. The running mode is the only input for the stopped and
 * connected views, while the reconnecting view is built from a number of seconds. The functions
 * are called directly, with no core process or user interface.
 */
#include "presence/status_view.h"

#include <gtest/gtest.h>

#include <ostream>

namespace tarno {
namespace {

struct ViewCase {
  const char* name;
  // Without a value the VPN is stopped. A value is the mode, which appears as it stands at the end
  // of the title and the status line.
  std::optional<std::string_view> mode;
  StatusView view;
  friend void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }
};

class StatusViews : public ::testing::TestWithParam<ViewCase> {};

TEST_P(StatusViews, IconTitleStatusLineAndDisconnect) {
  const ViewCase& c = GetParam();
  const StatusView view = status_view(c.mode);
  EXPECT_EQ(view.icon_name, c.view.icon_name);
  EXPECT_EQ(view.title, c.view.title);
  EXPECT_EQ(view.status_line, c.view.status_line);
  EXPECT_EQ(view.can_disconnect, c.view.can_disconnect);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusViews,
    ::testing::Values(ViewCase{"Stopped",
                               std::nullopt,
                               {"tarno-gui-disconnected", "tarno VPN: Disconnected", "Disconnected",
                                false}},
                      ViewCase{"Client",
                               "client",
                               {"tarno-gui-connected", "tarno VPN: Connected as client",
                                "Connected as client", true}},
                      ViewCase{"Server",
                               "server",
                               {"tarno-gui-connected", "tarno VPN: Connected as server",
                                "Connected as server", true}}),
    [](const auto& info) { return info.param.name; });

// While reconnecting, the icon is the disconnected one, yet disconnecting must be offered, unlike
// in the stopped view.
TEST(StatusViews, ReconnectingOffersDisconnect) {
  const StatusView view = reconnecting_view(8);
  EXPECT_EQ(view.icon_name, "tarno-gui-disconnected");
  EXPECT_EQ(view.title, "tarno VPN: Reconnecting in 8 s");
  EXPECT_EQ(view.status_line, "Reconnecting in 8 s");
  EXPECT_TRUE(view.can_disconnect);
}

TEST(MenuLabels, ShowDisconnectQuit) {
  const MenuLabels labels = menu_labels();
  EXPECT_EQ(labels.show_window, "Show tarno VPN");
  EXPECT_EQ(labels.disconnect, "Disconnect");
  EXPECT_EQ(labels.quit, "Quit");
}

}  // namespace
}  // namespace tarno
