/*
 * Drives the command table as the page does, by command name and body, and compares the JSON
 * replies exactly. dispatch either returns its reply or, given a callback, hands it over later;
 * the queued test uses the second form with a BackgroundQueue and a loop. Commands share a
 * StateMutex, which refuses further use once a task has thrown inside it. The last tests check the
 * status record's text and its uptime, on a clock the test sets by hand.
 */
#include "commands/command_table.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "posted_work.h"
#include "process/child_process.h"
#include "recording_sink.h"
#include "test_fixtures.h"

namespace tarno {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture for each test, so a state that one test poisons or a settings
// pointer it sets does not reach the next.
class DispatchTest : public ::testing::Test {
 protected:
  Reply call(std::string_view name, CallBody body = json::object()) {
    return dispatch(context_, name, body);
  }

  // context_ is built from the sink and the state, so both must stay declared above it.
  std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
  StateMutex state_;
  CommandContext context_{sink_, state_};
};

TEST_F(DispatchTest, FreshStateReportsStoppedStatus) {
  const Reply r = call("get_status");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, R"({"running":false,"mode":null,"uptime_secs":0})");
  // A command without arguments ignores whatever body comes with it.
  EXPECT_EQ(call("get_status", json::array({1, 2})).json, r.json);
  EXPECT_EQ(call("get_status", RawBytes{"\x01\x02"}).json, r.json);
}

// Every command of the table, with arguments of the right types, answers in a
// context with nothing but its settings (no keyring, no dialog, no core to
// run) with JSON and never with an internal error; state commands leave the
// state stopped. The fuzz target draws its names from the same table.
TEST_F(DispatchTest, EveryCommandOfTheTableAnswersInABareContext) {
  // With no core at this path, the start commands cannot leave a process running.
  const testing::ScopedEnv no_core("TARNO_BIN", "/nonexistent/tarno");
  testing::TempDir dir;
  SettingsStore settings(
      {dir.path() / "settings.json", dir.path() / "autostart.desktop", {}},
      AutostartEntry{"tarno VPN", "", "dev.tarno.gui", "/usr/bin/tarno-gui", false, {}}, nullptr);
  // The context keeps a bare pointer to a local object, so it must not be used after this test's
  // body ends.
  context_.settings = &settings;
  const std::vector<CommandShape> shapes = command_shapes();
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(shapes.empty());
  for (const CommandShape& shape : shapes) {
    json args = json::object();
    for (const ArgRule& rule : shape.args) {
      // Arguments that are not booleans get a string, a path that does not exist, so file commands
      // fail in an ordinary way and touch no real file.
      args[rule.key] = rule.type == ArgType::kBoolean ? json(false) : json("/nonexistent/x");
    }
    const Reply r = call(shape.name, args);
    SCOPED_TRACE(std::string(shape.name) + " " + args.dump() + " -> " + r.json);
    // With exceptions off, text that is not JSON gives a discarded value, which the next line
    // turns into a failure with the trace above.
    const json value = json::parse(r.json, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(value.is_discarded());
    if (!r.ok) {
      ASSERT_TRUE(value.is_string());
      EXPECT_FALSE(value.get<std::string>().starts_with("internal error"));
      // A name listed in the table but unknown to dispatch would show up here.
      EXPECT_NE(value.get<std::string>(), "Command " + std::string(shape.name) + " not found");
    }
    // Checked after each command, so the trace names the one that left something running.
    EXPECT_EQ(call("get_status").json, R"({"running":false,"mode":null,"uptime_secs":0})");
  }
}

// One refused call and the exact error text it must produce; `name` also becomes the last part of
// the test's name.
struct BridgeErrorCase {
  const char* name;
  const char* command;
  json body;
  const char* expected;
  friend void PrintTo(const BridgeErrorCase& c, std::ostream* os) { *os << c.name; }
};

// Joins the fixture's context and call() with GoogleTest's parameter, so each case runs on a fresh
// state.
class BridgeErrors : public DispatchTest, public ::testing::WithParamInterface<BridgeErrorCase> {};

TEST_P(BridgeErrors, ReportsExactText) {
  const auto& c = GetParam();
  const Reply r = call(c.command, c.body);
  EXPECT_FALSE(r.ok);
  // An error reply is a JSON string, so it is parsed first and the case can hold the plain message
  // without JSON escapes.
  EXPECT_EQ(json::parse(r.json), json(c.expected));
  EXPECT_TRUE(sink_->events().empty()) << "a refused call must not run the command";
}

// Arguments are checked in the command's own order and the first bad one is reported: with only
// `server` given, the error names `authKey` and not `fullTunnel`. An array body counts as having
// no keys, and a null value is a wrong type, not a missing key. The generator's names may hold
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, BridgeErrors,
    ::testing::Values(
        BridgeErrorCase{"CapitalisedName", "get_Status", json::object(),
                        "Command get_Status not found"},
        BridgeErrorCase{"EmptyName", "", json::object(), "Command  not found"},
        BridgeErrorCase{"FlagAsString",
                        "start_client",
                        {{"server", "s"}, {"authKey", "k"}, {"fullTunnel", "true"}},
                        "invalid args `fullTunnel` for command `start_client`: invalid type: "
                        "found string, expected a boolean"},
        BridgeErrorCase{"FirstMissingOnly",
                        "start_client",
                        {{"server", "s"}},
                        "invalid args `authKey` for command `start_client`: command "
                        "start_client missing required key authKey"},
        BridgeErrorCase{"NullIsWrongType",
                        "list_keys",
                        {{"keysFile", nullptr}},
                        "invalid args `keysFile` for command `list_keys`: invalid type: "
                        "found null, expected a string"},
        BridgeErrorCase{"NumberForString",
                        "add_key",
                        {{"keysFile", "/k"}, {"key", 5}},
                        "invalid args `key` for command `add_key`: invalid type: found "
                        "number, expected a string"},
        BridgeErrorCase{"BodyNotObject", "add_key", json::array({"/k", "x"}),
                        "invalid args `keysFile` for command `add_key`: command add_key "
                        "missing required key keysFile"},
        BridgeErrorCase{"KeysAreCaseSensitive",
                        "start_server",
                        {{"listen", "l"}, {"tunip", "t"}, {"keysFile", "f"}, {"nat", false}},
                        "invalid args `tunIp` for command `start_server`: command "
                        "start_server missing required key tunIp"}),
    [](const auto& info) { return info.param.name; });

// Unlike get_status, this command needs arguments, so a raw body is an error, and it is reported
// against the first argument.
TEST_F(DispatchTest, RawBytesReportFirstPageArgument) {
  const Reply r = call("remove_key", RawBytes{"abc"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json),
            "invalid args `keysFile` for command `remove_key`: command remove_key expected a "
            "value for key keysFile but the IPC call used a bytes payload");
}

TEST_F(DispatchTest, PoisonedStateFailsEveryStateCommand) {
  // The exception has to pass through with_state to the caller and mark the state on its way;
  // catching it inside would leave the state usable.
  EXPECT_THROW(state_.with_state([](VpnState&) -> Result<int> { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_TRUE(state_.poisoned());
  for (const char* name : {"get_status", "stop_vpn"}) {
    const Reply r = call(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(json::parse(r.json), "poisoned lock: another task failed inside") << name;
  }
  // These arguments are valid, so the refusal can only come from the poisoned state and not from
  // the argument check.
  const Reply start =
      call("start_client", json{{"server", "s"}, {"authKey", "k"}, {"fullTunnel", false}});
  EXPECT_EQ(json::parse(start.json), "poisoned lock: another task failed inside");
  EXPECT_TRUE(sink_->events().empty());
}

// With a queue the keys file's commands answer later, through the loop, and
// in the order they were asked: a list asked after a removal sees it.
TEST(QueuedKeysCommands, AnswerThroughTheLoopInTheOrderAsked) {
  testing::TempDir dir;
  const std::string keys = dir.file("keys.txt");
  std::ofstream(keys) << "a\nb\n";
  testing::PostedWork loop;
  // Declared after the loop and so destroyed before it, since the queue posts its answers there.
  BackgroundQueue queue(loop.post());
  StateMutex state;
  CommandContext context{std::make_shared<testing::RecordingSink>(), state};
  // Setting this pointer is what makes the keys commands answer later.
  context.keys_file_queue = &queue;
  std::vector<std::string> replies;
  const auto ask = [&](std::string_view name, json args) {
    dispatch(context, name, args, [&](Reply r) { replies.push_back(r.json); });
  };
  ask("list_keys", {{"keysFile", keys}});
  ask("remove_key", {{"keysFile", keys}, {"key", "a"}});
  ask("list_keys", {{"keysFile", keys}});
  ask("add_key", {{"keysFile", keys}, {"key", "c"}});
  ask("list_keys", {{"keysFile", keys}});
  ask("list_keys", {{"keysFile", dir.file("missing.txt")}});
  // Nothing may answer inside dispatch itself, even if the worker has already finished some of the
  // jobs.
  EXPECT_TRUE(replies.empty());
  // Six calls were made, so six answers are due, the failed one included.
  ASSERT_TRUE(loop.run(6));
  // The lists show the file as it was at their turn: a and b, then b after the removal, then b and
  // c. A change that succeeds answers null.
  EXPECT_EQ(replies,
            (std::vector<std::string>{R"(["a","b"])", "null", R"(["b"])", "null", R"(["b","c"])",
                                      json("Cannot read " + dir.file("missing.txt") +
                                           ": No such file or directory (os error 2)")
                                          .dump()}));
}

TEST(StatusJson, WritesEveryMemberInOrder) {
  EXPECT_EQ(status_json({true, "client", 75}),
            R"({"running":true,"mode":"client","uptime_secs":75})");
  // An empty mode is written as "", which differs from the null of a state that never had one.
  EXPECT_EQ(status_json({true, "", 0}), R"({"running":true,"mode":"","uptime_secs":0})");
}

TEST(Uptime, TruncatesToWholeSecondsOnTheInjectedClock) {
  // The clock given to the state reads this variable by reference, so assigning to it moves time
  // without any waiting.
  auto now = MonotonicClock::time_point{} + std::chrono::hours(1);
  StateMutex state([&] { return now; });
  ASSERT_TRUE(state.with_state([&](VpnState& s) -> Result<int> {
    ChildProcess child;
    // A real process is recorded as the core; it sleeps for 30 seconds, well beyond what the
    // checks need, and is killed at the end.
    EXPECT_EQ(ChildProcess::spawn("/bin/sleep", {"30"}, {}, &child), 0);
    CoreProcess core;
    EXPECT_EQ(CoreProcess::own_child(child.pid(), &core), 0);
    // The start is recorded at `now`, so the elapsed times below count from exactly this moment.
    s.record(std::move(core), "client", now);
    return 0;
  }));
  // 59,900 ms must give 59 and 60,000 ms give 60: rounding to the nearest second would already
  // show 60 for the first.
  for (auto [elapsed_ms, secs] : {std::pair{0, 0}, {999, 0}, {59'900, 59}, {60'000, 60}}) {
    // Each time is set from the fixed start and not added to the last one, so the cases do not
    // depend on each other.
    now = MonotonicClock::time_point{} + std::chrono::hours(1) +
          std::chrono::milliseconds(elapsed_ms);
    auto status = get_status(state);
    ASSERT_TRUE(status);
    EXPECT_EQ(status.value().uptime_secs, static_cast<uint64_t>(secs)) << elapsed_ms;
    EXPECT_EQ(status.value().mode, "client");
  }
  // Killing the process and then waiting for it leaves neither a sleeper nor a zombie for later
  // tests that look at this process's children.
  ASSERT_TRUE(state.with_state([](VpnState& s) -> Result<int> {
    EXPECT_EQ(s.child->send_signal(SIGKILL), 0);
    EXPECT_EQ(s.child->wait(), 0);
    return 0;
  }));
}

}  // namespace
}  // namespace tarno
