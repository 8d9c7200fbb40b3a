#include "keeper/core_claim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core_test_support.h"
#include "test_fixtures.h"
#include "vpn/start_core.h"
#include "vpn/stop_core.h"

namespace tarno {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The claim is one per user, whoever holds it; a file someone could have
// put in its place is refused, not locked.
TEST(CoreClaim, OneHolderAtATimeAndNothingButThisUsersFile) {
  TempDir dir;
  {
    Result<UniqueFd> first = claim_core(dir.path().string());
    ASSERT_TRUE(first) << first.error();
    Result<UniqueFd> second = claim_core(dir.path().string());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kClaimedByAnotherPanel);
  }
  // The first holder gone, the next one gets it.
  EXPECT_TRUE(claim_core(dir.path().string()));

  struct Case {
    const char* name;
    void (*make)(const std::string& path, const std::string& elsewhere);
  };
  const Case cases[] = {
      {"a link",
       [](const std::string& path, const std::string& elsewhere) {
         std::filesystem::create_symlink(elsewhere, path);
       }},
      {"a folder", [](const std::string& path,
                      const std::string&) { std::filesystem::create_directory(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    std::ofstream(other.file("target")) << "";
    c.make(other.file("core.lock"), other.file("target"));
    Result<UniqueFd> claim = claim_core(other.path().string());
    ASSERT_FALSE(claim);
    EXPECT_NE(claim.error(), kClaimedByAnotherPanel);
    EXPECT_NE(claim.error().find(other.file("core.lock")), std::string::npos) << claim.error();
  }
}

// Two panels of one user (no session bus makes them one): while one starts
// or holds a core, the other starts none, and takes none over; once the
// core is gone, the other may start one.
TEST(CoreClaim, TwoPanelsNeverRunTwoCores) {
  TempDir dir;
  ScopedEnv bin("TARNO_BIN", FAKE_TARNO_PATH);
  ScopedEnv tick("FAKE_TARNO_TICK_MS", "50");
  const KeeperSettings keeping{dir.file("no-keeper"), dir.path().string(), std::nullopt};
  StateMutex first;
  StateMutex second;
  first.set_keeping(keeping);
  second.set_keeping(keeping);

  ASSERT_TRUE(start_core_here(nullptr, first, "client", {"client"}));
  Result<void> refused = start_core_here(nullptr, second, "client", {"client"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kClaimedByAnotherPanel);

  // A core found elsewhere is not taken over beside it either.
  ChildProcess stray;
  SpawnOptions options;
  ASSERT_EQ(ChildProcess::spawn(FAKE_TARNO_PATH, {"client"}, options, &stray), 0);
  CoreProcess stray_core;
  ASSERT_EQ(CoreProcess::own_child(stray.pid(), &stray_core), 0);
  Result<void> adopted =
      adopt_core(nullptr, second, std::move(stray_core), "client", MonotonicClock::now());
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error(), kClaimedByAnotherPanel);
  ASSERT_EQ(stray.kill(), 0);
  (void)stray.wait();

  ASSERT_TRUE(stop_vpn(nullptr, first));
  ASSERT_TRUE(start_core_here(nullptr, second, "client", {"client"}));
  Result<void> now_refused = start_core_here(nullptr, first, "client", {"client"});
  ASSERT_FALSE(now_refused);
  EXPECT_EQ(now_refused.error(), kClaimedByAnotherPanel);
  ASSERT_TRUE(stop_vpn(nullptr, second));
}

}  // namespace
}  // namespace tarno
