#pragma once

// Helpers for tests that run the stand-in core as a real child process.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "child_probes.h"
#include "commands/command_table.h"
#include "recording_sink.h"
#include "test_fixtures.h"

namespace tarno::testing {

// Runs commands through the real dispatcher with the stand-in core as TARNO_BIN.
// Every test ends with the core stopped and its reader threads gone.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override { baseline_handles_ = sink_.use_count(); }

  void TearDown() override {
    call("stop_vpn");
    EXPECT_TRUE(readers_done()) << "output readers still running";
  }

  Reply call(std::string_view name, nlohmann::json body = nlohmann::json::object()) {
    return dispatch(context_, name, body);
  }

  Reply start_client(const std::string& server, const std::string& key, bool full_tunnel) {
    return call("start_client",
                {{"server", server}, {"authKey", key}, {"fullTunnel", full_tunnel}});
  }

  Reply start_server(const std::string& listen, const std::string& tun_ip,
                     const std::string& keys_file, bool nat) {
    return call("start_server",
                {{"listen", listen}, {"tunIp", tun_ip}, {"keysFile", keys_file}, {"nat", nat}});
  }

  std::string status() { return call("get_status").json; }

  // Pid of the recorded core, or -1.
  pid_t recorded_pid() {
    pid_t pid = -1;
    EXPECT_TRUE(state_.with_state([&](VpnState& s) -> Result<int> {
      if (s.child) pid = s.child->pid();
      return 0;
    }));
    return pid;
  }

  // Readers hold copies of the application handle until they end.
  bool readers_done() {
    return wait_until([&] { return sink_.use_count() == baseline_handles_; });
  }

  std::vector<std::string> logs() {
    std::vector<std::string> out;
    for (const auto& payload : sink_->payloads(kVpnLogEvent)) {
      out.push_back(nlohmann::json::parse(payload).get<std::string>());
    }
    return out;
  }

  static constexpr const char* kStopped = R"({"running":false,"mode":null,"uptime_secs":0})";

  TempDir dir_;
  ScopedEnv bin_{"TARNO_BIN", FAKE_TARNO_PATH};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  StateMutex state_;
  CommandContext context_{sink_, state_};
  long baseline_handles_ = 0;
};

}  // namespace tarno::testing
