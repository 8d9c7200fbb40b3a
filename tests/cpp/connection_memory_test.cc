// What a start leaves behind through the commands: the fields in the settings
// file, the auth key in the vault only while its switch is on, and never in
// the file; the switches' effects on the vault and the reconnection.
#include "commands/connection_memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "core_test_support.h"
#include "fake_loop.h"
#include "posted_work.h"

namespace tarno {
namespace {

using nlohmann::json;
using testing::CoreTest;
using testing::ScopedEnv;

// Answers at once, as a Secret Service would later; or, while `defer` is
// set, only when the test answers what waits.
class MemoryVault : public AuthKeyVault {
 public:
  void probe(std::function<void(const Availability&)> done) override { done(std::nullopt); }
  void store(const std::string& server, const std::string& key,
             std::function<void(Result<void>)> done) override {
    answer([this, server, key, done] {
      if (refusal) return done(Error{*refusal});
      keys[server] = key;
      done({});
    });
  }
  void lookup(const std::string& server,
              std::function<void(Result<std::optional<std::string>>)> done) override {
    const auto it = keys.find(server);
    done(it == keys.end() ? std::nullopt : std::optional<std::string>(it->second));
  }
  void clear_all(std::function<void(Result<void>)> done) override {
    answer([this, done] {
      if (locked) return done(Error{"Cannot remove the auth key for vpn:2: the keyring is locked"});
      keys.clear();
      done({});
    });
  }

  // Answers what waits, and what comes meanwhile, in the order asked for
  // (a service may finish a later call first).
  enum class Order { kOldestFirst, kNewestFirst };
  void answer_waiting(Order order) {
    while (!waiting.empty()) {
      auto next = order == Order::kOldestFirst ? waiting.begin() : std::prev(waiting.end());
      auto work = std::move(*next);
      waiting.erase(next);
      work();
    }
  }

  std::map<std::string, std::string> keys;
  bool locked = false;                 // the keys cannot be removed
  std::optional<std::string> refusal;  // the store's error, while set
  bool defer = false;
  std::vector<std::function<void()>> waiting;

 private:
  void answer(std::function<void()> work) {
    if (defer) return waiting.push_back(std::move(work));
    work();
  }
};

class ConnectionMemory : public CoreTest {
 protected:
  ConnectionMemory() {
    context_.settings = &store_;
    context_.auth_keys = &vault_;
  }

  std::string settings_text() {
    std::ifstream in(dir_.path() / "settings.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  ScopedEnv hang_{"FAKE_TARNO_HANG", "1"};
  testing::TempDir dir_;
  SettingsStore store_{
      {dir_.path() / "settings.json", dir_.path() / "autostart.desktop", {}},
      AutostartEntry{"tarno VPN", "Start at login", "dev.tarno.gui", "/x", false, {}},
      nullptr};
  MemoryVault vault_;
};

TEST_F(ConnectionMemory, AStartKeepsItsFieldsAndTheKeyOnlyWhenAsked) {
  ASSERT_TRUE(start_client("vpn:1", "tarno-first", true).ok);
  ASSERT_TRUE(call("stop_vpn").ok);
  EXPECT_TRUE(vault_.keys.empty());  // "Remember the auth key" is off by default
  EXPECT_EQ(call("get_auth_key", {{"server", "vpn:1"}}).json, "null");

  ASSERT_TRUE(call("set_setting", {{"name", "rememberAuthKey"}, {"value", true}}).ok);
  ASSERT_TRUE(start_client("vpn:2", "tarno-second", false).ok);
  ASSERT_TRUE(call("stop_vpn").ok);
  ASSERT_TRUE(start_server("[::]:1", "10.1.0.1", "/k", true).ok);
  ASSERT_TRUE(call("stop_vpn").ok);
  EXPECT_EQ(vault_.keys, (std::map<std::string, std::string>{{"vpn:2", "tarno-second"}}));
  EXPECT_EQ(call("get_auth_key", {{"server", "vpn:2"}}).json, R"("tarno-second")");

  // The server start kept the client's fields of the start before it.
  EXPECT_EQ(json::parse(call("get_connection").json), json({{"mode", "server"},
                                                            {"server", "vpn:2"},
                                                            {"fullTunnel", false},
                                                            {"listen", "[::]:1"},
                                                            {"tunIp", "10.1.0.1"},
                                                            {"keysFile", "/k"},
                                                            {"nat", true}}));
  EXPECT_EQ(settings_text().find("tarno-"), std::string::npos) << settings_text();

  // A failed start keeps nothing.
  ScopedEnv missing("TARNO_BIN", "/nonexistent/tarno");
  ASSERT_FALSE(start_client("vpn:3", "tarno-third", false).ok);
  EXPECT_EQ(json::parse(call("get_connection").json)["server"], "vpn:2");
  EXPECT_EQ(vault_.keys.count("vpn:3"), 0u);

  // Switched off, the kept keys go; and the fields with their own switch.
  ASSERT_TRUE(call("set_setting", {{"name", "rememberAuthKey"}, {"value", false}}).ok);
  EXPECT_TRUE(vault_.keys.empty());
  ASSERT_TRUE(call("set_setting", {{"name", "rememberConnection"}, {"value", false}}).ok);
  EXPECT_EQ(call("get_connection").json, "null");
}

// "Remember the auth key" goes off only once the kept keys are gone: when
// one stays, the switch stays on and the reply says what is left.
TEST_F(ConnectionMemory, TheKeySwitchStaysOnWhileAKeyCannotBeRemoved) {
  ASSERT_TRUE(call("set_setting", {{"name", "rememberAuthKey"}, {"value", true}}).ok);
  vault_.keys["vpn:2"] = "tarno-kept";
  vault_.locked = true;
  const Reply refused = call("set_setting", {{"name", "rememberAuthKey"}, {"value", false}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.failure_text(), "Cannot remove the auth key for vpn:2: the keyring is locked");
  EXPECT_EQ(json::parse(call("get_settings").json)["rememberAuthKey"], true);
  EXPECT_EQ(vault_.keys.size(), 1u);
  vault_.locked = false;
  ASSERT_TRUE(call("set_setting", {{"name", "rememberAuthKey"}, {"value", false}}).ok);
  EXPECT_EQ(json::parse(call("get_settings").json)["rememberAuthKey"], false);
  EXPECT_TRUE(vault_.keys.empty());
}

// With a files queue, the settings and the remembered connection are read
// and written there; the replies, and the vault's part, come through the loop.
TEST_F(ConnectionMemory, SettingsWorkRunsOnTheFilesQueue) {
  testing::PostedWork loop;
  BackgroundQueue queue(loop.post());
  context_.files_queue = &queue;
  std::vector<std::string> replies;
  const auto ask = [&](std::string_view name, json args) {
    dispatch(context_, name, args, [&](Reply r) { replies.push_back(r.json); });
  };
  ask("set_setting", {{"name", "rememberAuthKey"}, {"value", true}});
  EXPECT_TRUE(replies.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "settings.json")) << "not yet";
  ASSERT_TRUE(loop.run(1));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(json::parse(replies[0])["rememberAuthKey"], true);

  ASSERT_TRUE(start_client("vpn:9", "tarno-queued", false).ok);
  EXPECT_TRUE(vault_.keys.empty()) << "the key is kept once the switch is read";
  ASSERT_TRUE(loop.run(2));  // the connection written, the switch read
  EXPECT_EQ(vault_.keys, (std::map<std::string, std::string>{{"vpn:9", "tarno-queued"}}));
  ask("get_connection", json::object());
  ASSERT_TRUE(loop.run(1));
  EXPECT_EQ(json::parse(replies.back())["server"], "vpn:9");
  ASSERT_TRUE(call("stop_vpn").ok);
}

// Switching "Remember the auth key" off and a start keeping its key, in
// either order, with the vault finishing its calls in either order: once the
// switch is off, no key is kept.
TEST_F(ConnectionMemory, NoKeyIsKeptOnceTheSwitchIsOff) {
  struct Case {
    const char* name;
    bool start_first;
    MemoryVault::Order order;
  };
  for (const Case& k : {Case{"start, then off", true, MemoryVault::Order::kNewestFirst},
                        Case{"start, then off", true, MemoryVault::Order::kOldestFirst},
                        Case{"off, then start", false, MemoryVault::Order::kOldestFirst},
                        Case{"off, then start", false, MemoryVault::Order::kNewestFirst}}) {
    SCOPED_TRACE(std::string(k.name) + (k.order == MemoryVault::Order::kOldestFirst
                                            ? ", oldest first"
                                            : ", newest first"));
    vault_.defer = false;
    ASSERT_TRUE(call("set_setting", {{"name", "rememberAuthKey"}, {"value", true}}).ok);
    vault_.keys.clear();
    vault_.defer = true;
    std::optional<Reply> off;
    const auto switch_off = [&] {
      dispatch(context_, "set_setting", json{{"name", "rememberAuthKey"}, {"value", false}},
               [&](Reply r) { off = std::move(r); });
    };
    if (!k.start_first) switch_off();
    ASSERT_TRUE(start_client("vpn:7", "tarno-raced", false).ok);
    if (k.start_first) switch_off();
    vault_.answer_waiting(k.order);
    ASSERT_TRUE(off.has_value()) << "the switch-off never answered";
    EXPECT_TRUE(off->ok) << off->failure_text();
    EXPECT_EQ(json::parse(call("get_settings").json)["rememberAuthKey"], false);
    EXPECT_TRUE(vault_.keys.empty()) << "a key is kept with the switch off";
    ASSERT_TRUE(call("stop_vpn").ok);
  }
}

// get_auth_key's reply is the kept key as a JSON string the page parses back
// to the same key; one that is not UTF-8 cannot fill the field: none.
TEST_F(ConnectionMemory, TheKeptKeyReachesThePageAsItWasKept) {
  ASSERT_TRUE(call("set_setting", {{"name", "rememberAuthKey"}, {"value", true}}).ok);
  struct Case {
    std::string key;
    std::string reply;
  };
  for (const Case& k :
       {Case{"tarno-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
             R"("tarno-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")"},
        Case{"a\"b\\c", R"("a\"b\\c")"}, Case{"tab\there\n", R"("tab\there\n")"},
        Case{"caf\xc3\xa9", "\"caf\xc3\xa9\""}, Case{"bad\xff", "null"}, Case{"", R"("")"}}) {
    SCOPED_TRACE(k.key);
    vault_.keys["vpn:5"] = k.key;
    const Reply reply = call("get_auth_key", {{"server", "vpn:5"}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, k.reply);
    if (k.reply != "null") {
      EXPECT_EQ(json::parse(reply.json).get<std::string>(), k.key);
    }
  }
  EXPECT_EQ(call("get_auth_key", {{"server", "vpn:6"}}).json, "null");
}

TEST_F(ConnectionMemory, AKeyTheVaultRefusesIsToldToTheSettingsPageUntilOneIsKept) {
  std::vector<std::string> told;
  FailureNotice notice([&told](const std::string& text) { told.push_back(text); });
  context_.keyring_failure = &notice;
  const auto keyring_failure = [&] { return json::parse(call("get_keyring").json)["failure"]; };
  EXPECT_EQ(keyring_failure(), nullptr);

  ASSERT_TRUE(call("set_setting", {{"name", "rememberAuthKey"}, {"value", true}}).ok);
  vault_.refusal = "Object does not exist at path /collection/login";
  ASSERT_TRUE(start_client("vpn:1", "tarno-k", false).ok) << "the start itself goes on";
  ASSERT_TRUE(call("stop_vpn").ok);
  const std::string text =
      "cannot keep the auth key: Object does not exist at path /collection/login";
  EXPECT_EQ(keyring_failure(), text);
  EXPECT_EQ(told, std::vector<std::string>{text});

  vault_.refusal.reset();
  ASSERT_TRUE(start_client("vpn:1", "tarno-k", false).ok);
  EXPECT_EQ(keyring_failure(), nullptr);
  EXPECT_EQ(told.size(), 1u);
}

TEST_F(ConnectionMemory, TheReconnectSwitchReachesTheCycle) {
  Reconnector::Hooks hooks{[] { return MonotonicClock::now(); },
                           [](MonotonicClock::duration, std::function<void()>) {}, [] {}, nullptr,
                           nullptr};
  auto reconnector = std::make_shared<Reconnector>(hooks, nullptr, nullptr, nullptr);
  context_.reconnector = reconnector.get();
  EXPECT_EQ(call("get_reconnect").json, R"({"in_secs":null,"failure":null})");
  ASSERT_TRUE(call("set_setting", {{"name", "reconnectAutomatically"}, {"value", true}}).ok);
  EXPECT_TRUE(reconnector->enabled());
  ASSERT_TRUE(call("set_setting", {{"name", "reconnectAutomatically"}, {"value", false}}).ok);
  EXPECT_FALSE(reconnector->enabled());
}

// With a supervisor, a start is remembered once its core has come up: after
// 10 s of running, or at a Disconnect before that; a core that fails at once
// leaves the connection (and the key) remembered before as they were.
TEST_F(ConnectionMemory, OnlyACoreThatCameUpIsRemembered) {
  testing::FakeLoop loop;
  context_.supervisor = std::make_shared<CoreSupervisor>(state_, nullptr, nullptr, loop);
  ASSERT_TRUE(call("set_setting", {{"name", "rememberAuthKey"}, {"value", true}}).ok);
  const auto remembered_server = [&]() -> std::string {
    const json c = json::parse(call("get_connection").json);
    return c.is_null() ? "" : c["server"].get<std::string>();
  };
  const auto stop = [&] {
    std::optional<Reply> reply;
    dispatch(context_, "stop_vpn", json::object(), [&](Reply r) { reply = std::move(r); });
    for (int i = 0; i < 200 && !reply; ++i) loop.run_ready(std::chrono::milliseconds(20));
    ASSERT_TRUE(reply && reply->ok);
  };

  ASSERT_TRUE(start_client("vpn:1", "tarno-one", false).ok);
  loop.advance(std::chrono::milliseconds(9900));
  EXPECT_EQ(remembered_server(), "") << "not before 10 s";
  loop.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(remembered_server(), "vpn:1");
  EXPECT_EQ(vault_.keys, (std::map<std::string, std::string>{{"vpn:1", "tarno-one"}}));
  stop();

  ASSERT_TRUE(start_client("vpn:2", "tarno-two", false).ok);
  loop.advance(std::chrono::seconds(1));
  stop();
  EXPECT_EQ(remembered_server(), "vpn:2") << "ended by Disconnect after 1 s";
  EXPECT_EQ(vault_.keys.at("vpn:2"), "tarno-two");

  {
    ScopedEnv fails("FAKE_TARNO_EXIT", "1");
    ASSERT_TRUE(start_client("vpn:3", "tarno-three", false).ok);
    for (int i = 0; i < 200 && loop.live_watches() > 0; ++i)
      loop.run_ready(std::chrono::milliseconds(20));
    ASSERT_EQ(loop.live_watches(), 0u) << "the end was never noticed";
    loop.advance(std::chrono::seconds(20));
  }
  EXPECT_EQ(remembered_server(), "vpn:2") << "a core that failed at once";
  EXPECT_EQ(vault_.keys.count("vpn:3"), 0u);
  context_.supervisor.reset();  // it watches on this test's loop
}

}  // namespace
}  // namespace tarno
