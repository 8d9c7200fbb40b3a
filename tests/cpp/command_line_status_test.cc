/*
 * Checks the status line printed for scripts: the status record's JSON with reconnect_in_secs
 * added as its last member, compared as exact text so that the order of members counts too.
 */
#include "presence/command_line_status.h"

#include <gtest/gtest.h>

#include "vpn/vpn_state.h"

namespace tarno {
namespace {

// Zero seconds is printed as 0 and null means no reconnection is waiting, so the two must not be
// merged.
TEST(CommandLineStatus, AddsTheReconnectionAfterTheRecordsOwnFields) {
  const struct {
    VpnStatus status;
    std::optional<std::uint64_t> in_secs;
    const char* printed;
  } cases[] = {
      {VpnStatus{}, std::nullopt,
       R"({"running":false,"mode":null,"uptime_secs":0,"reconnect_in_secs":null})"},
      // A reconnection waits while nothing runs: the case a script needs told apart.
      {VpnStatus{}, 30, R"({"running":false,"mode":null,"uptime_secs":0,"reconnect_in_secs":30})"},
      {VpnStatus{true, "client", 75}, std::nullopt,
       R"({"running":true,"mode":"client","uptime_secs":75,"reconnect_in_secs":null})"},
      {VpnStatus{}, 0, R"({"running":false,"mode":null,"uptime_secs":0,"reconnect_in_secs":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_line_status(status_json(c.status), c.in_secs), c.printed);
  }
}

// A JSON string and text that does not parse both pass through unchanged, and the 3 seconds given
// with the first are left out.
TEST(CommandLineStatus, AReplyThatIsNoRecordIsPrintedAsItIs) {
  EXPECT_EQ(command_line_status("\"poisoned lock\"", 3), "\"poisoned lock\"");
  EXPECT_EQ(command_line_status("not json", std::nullopt), "not json");
}

}  // namespace
}  // namespace tarno
