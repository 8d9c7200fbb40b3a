/*
 * Runs shell operations by name against a fake window and a real listener registry, and checks the
 * JSON text of each reply. An operation is either carried out, refused by the permission set, or
 * not found, and the last two have different messages. Window operations act on the fixture's
 * window, while listen and unlisten change the registry, which the tests then question directly
 * through stamp.
 */
#include "bridge/shell_operations.h"

#include <gtest/gtest.h>

#include "app/identity.h"

namespace tarno {
namespace {

using nlohmann::json;

// Fixed answers, apart from the maximised state, which the toggle flips so that a later query can
// show it took effect.
class FakeWindow : public WindowQueries {
 public:
  std::string title() const override { return "tarno VPN"; }
  int inner_width() const override { return 900; }
  int inner_height() const override { return 680; }
  bool is_maximized() const override { return maximized; }
  void toggle_maximize() override { maximized = !maximized; }
  bool maximized = false;
};

class ShellOperations : public ::testing::Test {
 protected:
  // The registry and window last for the whole test, so one call sees what earlier calls did.
  Reply run(std::string_view name, json body = json::object()) {
    return run_shell_operation(name, body, listeners_, window_);
  }
  ListenerRegistry listeners_;
  FakeWindow window_;
};

TEST_F(ShellOperations, WindowChangesOutsideThePermissionSetAreRefused) {
  for (const char* name : {"shell:window.set_title", "shell:window.close", "shell:window.hide",
                           "shell:window.set_position", "shell:window.set_size"}) {
    const Reply r = run(name, {{"title", "x"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(json::parse(r.json), "Command " + std::string(name) + " not allowed by ACL");
  }
  EXPECT_EQ(json::parse(run("shell:window.nonsense").json),
            "Command shell:window.nonsense not found");
}

TEST_F(ShellOperations, QueriesAndMaximiseToggleAreGranted) {
  // Replies are JSON, so a string comes back with its quotes.
  EXPECT_EQ(run("shell:window.title").json, R"("tarno VPN")");
  EXPECT_EQ(json::parse(run("shell:window.inner_size").json),
            (json{{"width", 900}, {"height", 680}}));
  EXPECT_EQ(run("shell:app.name").json, R"("tarno")");
  EXPECT_EQ(run("shell:app.version").json, "\"" + std::string(kVersion) + "\"");
  EXPECT_TRUE(run("shell:window.toggle_maximize").ok);
  EXPECT_EQ(run("shell:window.is_maximized").json, "true");
}

TEST_F(ShellOperations, SubscriptionsStampEventsSentAfterThem) {
  EXPECT_FALSE(listeners_.stamp("vpn-log").has_value()) << "nobody listens yet";
  const Reply first = run("shell:event.listen", {{"event", "vpn-log"}});
  ASSERT_TRUE(first.ok);
  const auto id = json::parse(first.json).get<std::uint64_t>();
  // An event is stamped with the id of its subscription. One that nobody listens to gets no stamp.
  EXPECT_EQ(listeners_.stamp("vpn-log"), id);
  EXPECT_FALSE(listeners_.stamp("vpn-status").has_value());

  // A later subscription gets a larger id, so earlier events do not reach it.
  const auto second =
      json::parse(run("shell:event.listen", {{"event", "vpn-status"}}).json).get<std::uint64_t>();
  EXPECT_GT(second, id);

  EXPECT_TRUE(run("shell:event.unlisten", {{"event", "vpn-log"}, {"id", id}}).ok);
  EXPECT_FALSE(listeners_.stamp("vpn-log").has_value());
  // Listening without an event name fails, and so does an id that is not a number.
  EXPECT_FALSE(run("shell:event.listen", json::object()).ok);
  EXPECT_FALSE(run("shell:event.unlisten", {{"id", "x"}}).ok);
}

}  // namespace
}  // namespace tarno
