#include "locator/tarno_bin.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core_test_support.h"

namespace tarno {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Modification time of a development build; absent = the file does not exist.
struct Build {
  time_t sec;
  long nsec;
};

struct LocatorCase {
  const char* name;
  std::optional<Build> debug;
  std::optional<Build> release;
  const char* expected;  // "debug", "release" or the bare name
};

class LocatorTest : public ::testing::Test {
 protected:
  // Creates the file at `path` with the given modification time.
  static void make_build(const std::string& path, Build time) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "core";
    const timespec times[2] = {{time.sec, time.nsec}, {time.sec, time.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  LocatorSources sources(std::optional<std::string> tarno_bin_value = std::nullopt) const {
    return {
        [value = std::move(tarno_bin_value)](std::string_view name) -> std::optional<std::string> {
          return name == "TARNO_BIN" ? value : std::nullopt;
        },
        {debug_, release_}};
  }

  TempDir dir_;
  std::string debug_ = dir_.file("build/debug/tarno");
  std::string release_ = dir_.file("build/release/tarno");
};

class Locator : public LocatorTest, public ::testing::WithParamInterface<LocatorCase> {};

TEST_P(Locator, ChoosesTheNewestDevelopmentBuild) {
  const LocatorCase& c = GetParam();
  if (c.debug) make_build(debug_, *c.debug);
  if (c.release) make_build(release_, *c.release);
  const std::map<std::string, std::string> paths = {{"debug", debug_}, {"release", release_}};
  const std::string expected = paths.count(c.expected) ? paths.at(c.expected) : c.expected;
  EXPECT_EQ(tarno_bin(sources()), expected);
}

constexpr time_t kDay = 1'700'000'000;

INSTANTIATE_TEST_SUITE_P(
    Table, Locator,
    ::testing::Values(LocatorCase{"OnlyRelease", std::nullopt, Build{kDay, 0}, "release"},
                      LocatorCase{"OnlyDebug", Build{kDay, 0}, std::nullopt, "debug"},
                      LocatorCase{"DebugNewer", Build{kDay + 1, 0}, Build{kDay, 0}, "debug"},
                      LocatorCase{"ReleaseNewer", Build{kDay, 0}, Build{kDay + 1, 0}, "release"},
                      LocatorCase{"DebugNewerByOneNanosecond", Build{kDay, 500'000'001},
                                  Build{kDay, 500'000'000}, "debug"},
                      LocatorCase{"SecondsBeforeNanoseconds", Build{kDay + 1, 0},
                                  Build{kDay, 999'999'999}, "debug"},
                      LocatorCase{"TieGoesToRelease", Build{kDay, 123}, Build{kDay, 123},
                                  "release"},
                      LocatorCase{"EpochCountsAsPresent", Build{0, 0}, std::nullopt, "debug"},
                      LocatorCase{"Neither", std::nullopt, std::nullopt, "tarno"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LocatorTest, PresenceFollowsLinksAndIgnoresKind) {
  // A directory counts as present; a link is judged by its target's time.
  std::filesystem::create_directories(debug_);
  const timespec old_time[2] = {{kDay, 0}, {kDay, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, debug_.c_str(), old_time, 0), 0);
  EXPECT_EQ(tarno_bin(sources()), debug_);

  const std::string target = dir_.file("older-target");
  make_build(target, Build{kDay - 100, 0});
  std::filesystem::create_directories(std::filesystem::path(release_).parent_path());
  std::filesystem::create_symlink(target, release_);
  EXPECT_EQ(tarno_bin(sources()), debug_) << "the link's own (new) time must not count";

  // A dangling link is absent.
  std::filesystem::remove(target);
  std::filesystem::remove(debug_);
  EXPECT_EQ(tarno_bin(sources()), "tarno");
}

TEST_F(LocatorTest, CandidateWithNulIsAbsent) {
  // The system would see the path only up to the NUL, which names a file here.
  make_build(debug_, Build{kDay, 0});
  const LocatorSources nul_in_path = {nullptr, {debug_ + std::string("\0.bak", 5)}};
  EXPECT_EQ(tarno_bin(nul_in_path), "tarno");
}

TEST_F(LocatorTest, TarnoBinWinsWhenSetAndValidUtf8) {
  make_build(release_, Build{kDay, 0});
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const Case cases[] = {
      {dir_.file("does/not/exist"), dir_.file("does/not/exist")},  // no existence check
      {"  spaced $HOME ~  ", "  spaced $HOME ~  "},                // no trimming, no expansion
      {"", ""},                                                    // empty stays empty
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {std::string("bad\xFF"), release_},  // not UTF-8: as if unset
      {std::string("\xC0\xAF"), release_},
      {std::nullopt, release_},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarno_bin(sources(c.value)), c.expected) << ::testing::PrintToString(c.value);
  }
}

TEST(LocatorDefaults, ReadsTheProcessEnvironmentAnew) {
  {
    ScopedEnv bin("TARNO_BIN", "/first/tarno");
    EXPECT_EQ(tarno_bin(), "/first/tarno");
  }
  {
    ScopedEnv bin("TARNO_BIN", "/second/tarno");
    EXPECT_EQ(tarno_bin(), "/second/tarno");
  }
  ScopedEnv bad("TARNO_BIN", "\xFF");
  const std::vector<std::string> builds = default_locator_sources().candidates;
  ASSERT_EQ(builds.size(), 2u);
  EXPECT_TRUE(builds[0].ends_with("/debug/tarno")) << builds[0];
  EXPECT_TRUE(builds[1].ends_with("/release/tarno")) << builds[1];
  EXPECT_EQ(tarno_bin(), tarno_bin({nullptr, builds}));
}

}  // namespace
}  // namespace tarno
