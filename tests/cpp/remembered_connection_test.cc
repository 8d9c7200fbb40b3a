// The remembered connection as kept in the settings file: what goes in, and
// what a hand-edited or damaged entry turns into.
#include "settings/remembered_connection.h"

#include <gtest/gtest.h>

namespace tarno {
namespace {

TEST(RememberedConnection, RoundTripsEveryFieldAndNeverAKey) {
  const RememberedConnection c{"server",   "vpn.example:51820", true, "[::]:1",
                               "10.9.0.1", "/srv/keys",         true};
  const nlohmann::json j = remembered_json(c);
  // One entry for each of the seven values set above, so an extra entry, such as a key, would fail
  // here.
  EXPECT_EQ(j.size(), 7u);
  EXPECT_FALSE(j.contains("authKey"));
  EXPECT_EQ(remembered_from_json(j), c);
  // Goes through text as well, as the settings file would hold it.
  EXPECT_EQ(remembered_from_json(nlohmann::json::parse(j.dump())), c);
}

TEST(RememberedConnection, DamagedEntriesKeepTheDefaults) {
  const RememberedConnection defaults;
  struct Case {
    const char* json;
    RememberedConnection want;
  };
  // Expected wherever "server" is good: a bad neighbour falls back to its own default without
  // discarding the rest. So "nat":1 leaves nat at its default, the unknown mode "tunnel" does the
  // same for mode, and an "authKey" entry is ignored.
  RememberedConnection only_server = defaults;
  only_server.server = "s";
  const Case cases[] = {
      {R"(null)", defaults},
      {R"([1,2])", defaults},
      {R"("client")", defaults},
      {R"({})", defaults},
      {R"({"mode":"tunnel","server":"s"})", only_server},
      {R"({"server":"s","fullTunnel":"yes","nat":1,"listen":null,"tunIp":5})", only_server},
      {R"({"server":"s","authKey":"tarno-secret"})", only_server},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(remembered_from_json(nlohmann::json::parse(c.json)), c.want);
  }
}

}  // namespace
}  // namespace tarno
