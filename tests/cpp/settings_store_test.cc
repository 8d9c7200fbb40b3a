/*
 * Exercises SettingsStore against real files in a temporary directory: the settings live in a JSON
 * file, while start at login is read from and written to a separate desktop entry. Tests put a
 * file in place, call read, set or remember, and then compare the returned record, the collected
 * warnings and the bytes left on disk. One parameterised body runs over a table of bad settings
 * files, which split into broken content that a change moves aside and files that cannot be read,
 * where the change fails. Further tests cover the life of the autostart entry, the settings
 * commands sent through dispatch, and the remembered connection.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/limits.h"
#include "commands/command_table.h"
#include "recording_sink.h"
#include "settings/autostart_entry.h"
#include "test_fixtures.h"

namespace tarno {
namespace {

using nlohmann::json;

// A file that cannot be opened gives an empty string, the same as an empty file, so a check that
// some text is absent also passes when the file is gone.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Opening a stream for writing makes no directories, so the parents are made first. Earlier
// content is replaced, and the temporary stream closes at the end of its statement, so the text is
// on disk when this returns.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  // The callback holds a pointer to the fixture, so the store must not outlive the test. The empty
  // list means there are no system-wide autostart entries. The program path has a space in it, so
  // the entry's Exec line has to quote it.
  SettingsStore make_store() {
    return SettingsStore(
        {settings_file(), autostart_file(), {}},
        AutostartEntry{
            "tarno VPN", "Start at login", "dev.tarno.gui", "/opt/tarno gui/tarno-gui", false, {}},
        [this](const std::string& line) { warnings_.push_back(line); });
  }
  // Two levels below the temporary directory, neither of which exists at first: a test can tell
  // from a missing cfg that the store wrote nothing.
  std::filesystem::path settings_file() const {
    return dir_.path() / "cfg/dev.tarno.gui/settings.json";
  }
  std::filesystem::path autostart_file() const {
    return dir_.path() / "cfg/autostart/dev.tarno.gui.desktop";
  }
  // The whole record a store should return, with the two values that tests vary most and the
  // defaults for the rest. Comparing whole records also catches a setting that changed by
  // accident, or a note that should not be there.
  static json record(bool at_login, bool hidden) {
    return {{"startAtLogin", at_login},        {"startHidden", hidden},
            {"rememberConnection", true},      {"rememberAuthKey", false},
            {"reconnectAutomatically", false}, {"connectAtStart", false},
            {"notes", json::array()}};
  }

  testing::TempDir dir_;
  // Filled by the callback from make_store. Stores built with a null callback add nothing here.
  std::vector<std::string> warnings_;
};

TEST_F(SettingsStoreTest, MissingFilesGiveTheDefaultsQuietly) {
  SettingsStore store = make_store();
  EXPECT_EQ(store.read(), record(false, false));
  EXPECT_TRUE(warnings_.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "cfg")) << "reading writes nothing";
}

// A file of more nested arrays than anything would ever write: parsed,
// written and freed it would cost time and memory out of all proportion.
std::string nested_arrays(size_t levels) {
  // The object around the arrays is a level too: nested_arrays(2) gives {"a":[[]]}, which is three
  // deep.
  return "{\"a\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// One row of the table below. The empty or non-empty reason decides which half of the test body
// applies.
struct BrokenFile {
  const char* name;
  // Gets the path where the settings file belongs, with nothing there yet, and must create the
  // parent directories itself.
  std::function<void(const std::filesystem::path&)> make;
  // Why it cannot be read, for a file that is kept as it is; empty for one
  // whose content is broken, which is moved aside.
  std::string unreadable;
  bool needs_non_root = false;  // root may read any file
};

// The fixture derives from plain Test, so the parameter has to come in through WithParamInterface.
class BrokenSettingsFile : public SettingsStoreTest,
                           public ::testing::WithParamInterface<BrokenFile> {};

// Defaults, one warning, a note on the page; then a change moves a broken
// file aside before writing the new one, and fails on an unreadable file.
TEST_P(BrokenSettingsFile, GivesTheDefaultsWithOneWarningAndIsNeverLost) {
  const BrokenFile& c = GetParam();
  if (c.needs_non_root && ::geteuid() == 0) GTEST_SKIP() << "root may read any file";
  c.make(settings_file());
  const std::filesystem::path aside = settings_file().string() + ".broken";
  // Opening a FIFO for reading waits for a writer, so only a regular file is read here. The FIFO
  // and the directory get an empty string.
  const std::string before = std::filesystem::is_regular_file(settings_file())
                                 ? read_text(settings_file())
                                 : std::string();
  SettingsStore store = make_store();
  json first = store.read();
  ASSERT_EQ(first["notes"].size(), 1u) << first;
  EXPECT_NE(first["notes"][0].get<std::string>().find(settings_file().string()), std::string::npos);
  // The note's wording differs from case to case, so it is taken out of both sides and the other
  // fields are compared exactly.
  first.erase("notes");
  json defaults = record(false, false);
  defaults.erase("notes");
  EXPECT_EQ(first, defaults);
  // A second read of the same bad file still gives defaults, but must not warn again: the count
  // below stays at one after two reads.
  EXPECT_EQ(store.read()["startHidden"], false);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find(settings_file().string()), std::string::npos) << warnings_[0];
  // A warning is one line, whatever the file held.
  EXPECT_EQ(warnings_[0].find('\n'), std::string::npos);

  // With broken content this change moves the file aside and writes a new one, so the remember
  // call after it already meets a good file. With an unreadable file both calls fail in the same
  // way.
  const auto changed = store.set("startHidden", true);
  RememberedConnection connection;
  const auto remembered = store.remember(connection);
  if (!c.unreadable.empty()) {
    const std::string refusal = "Cannot read " + settings_file().string() + ": " + c.unreadable;
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), refusal);
    ASSERT_FALSE(remembered);
    EXPECT_EQ(remembered.error(), refusal);
    // Content that could not be read is not known to be broken, so the file keeps its name and
    // nothing is moved aside.
    EXPECT_FALSE(std::filesystem::exists(aside));
    if (std::filesystem::is_regular_file(settings_file())) {
      EXPECT_EQ(read_text(settings_file()), before);
    }
    return;
  }
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed.value()["startHidden"], true);
  EXPECT_EQ(json::parse(read_text(settings_file()))["startHidden"], true);
  EXPECT_EQ(read_text(aside), before) << "the broken file is kept aside";
  // The note outlasts the repair and now names the file that was moved. The new path is the old
  // one plus ".broken", so finding it proves more than the check for the settings path above.
  const json after = store.read();
  ASSERT_EQ(after["notes"].size(), 1u);
  EXPECT_NE(after["notes"][0].get<std::string>().find(aside.string()), std::string::npos);
  EXPECT_EQ(warnings_.size(), 1u);
}

// The content cases fail for different reasons: CutShort ends inside a word, AnArray is valid JSON
// but no object, and TooLarge is a valid object whose string alone is 2,097,152 characters.
// NotText passes its length because the string would otherwise end at its zero byte. The last
// argument names each test after its row, so row names must be unique and made of characters that
// GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenSettingsFile,
    ::testing::Values(
        BrokenFile{"CutShort", [](const auto& p) { write_text(p, R"({"startHidden": tr)"); }, ""},
        BrokenFile{"Empty", [](const auto& p) { write_text(p, ""); }, ""},
        BrokenFile{"AnArray", [](const auto& p) { write_text(p, "[true]"); }, ""},
        BrokenFile{"NotText",
                   [](const auto& p) { write_text(p, std::string("\xff\xfe\0\x01", 4)); }, ""},
        BrokenFile{
            "TooLarge",
            [](const auto& p) { write_text(p, "{\"a\":\"" + std::string(2 << 20, 'x') + "\"}"); },
            ""},
        BrokenFile{"NestedDeeply",
                   [](const auto& p) { write_text(p, nested_arrays(limits::kSettingsDepth + 1)); },
                   ""},
        // A FIFO nobody writes to must not block the start.
        BrokenFile{"Fifo",
                   [](const auto& p) {
                     // mkfifo makes no parent directories.
                     std::filesystem::create_directories(p.parent_path());
                     ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
                   },
                   "Invalid argument (os error 22)"},
        BrokenFile{"ADirectory", [](const auto& p) { std::filesystem::create_directories(p); },
                   "Invalid argument (os error 22)"},
        // Readable by no one but root: run as root, the test cannot see it.
        BrokenFile{"NotPermitted",
                   [](const auto& p) {
                     // Written first, because after the chmod even the owner can no longer open
                     // it.
                     write_text(p, R"({"startHidden": false, "mine": 1})");
                     ASSERT_EQ(::chmod(p.c_str(), 0), 0);
                   },
                   "Permission denied (os error 13)", true}),
    [](const auto& info) { return info.param.name; });

// Nesting up to the limit is a settings file like any other; 100,000 levels
// (200 KB) are refused at once, without a crash, and the file is moved aside.
TEST_F(SettingsStoreTest, DeepNestingIsBrokenBeyondTheLimitOnly) {
  // The object takes one level and the arrays the rest, so this is exactly at the limit: were it
  // 10, nine arrays inside one object.
  write_text(settings_file(), R"({"startHidden": true, "x": )" +
                                  std::string(limits::kSettingsDepth - 1, '[') +
                                  std::string(limits::kSettingsDepth - 1, ']') + "}");
  SettingsStore store = make_store();
  EXPECT_EQ(store.read()["startHidden"], true);
  EXPECT_TRUE(warnings_.empty());

  // The same store is used on purpose: it has to notice the new content rather than answer from
  // its first read, so startHidden goes from true back to its default.
  write_text(settings_file(), nested_arrays(100'000));
  EXPECT_EQ(store.read()["startHidden"], false);
  ASSERT_EQ(warnings_.size(), 1u);
  const std::string why =
      "nested deeper than " + std::to_string(limits::kSettingsDepth) + " levels";
  EXPECT_NE(warnings_[0].find(why), std::string::npos) << warnings_[0];
  ASSERT_TRUE(store.set("connectAtStart", true));
  // Nothing is carried over from the broken file, and defaults are not written out: the new file
  // holds the changed key alone, then a newline.
  EXPECT_EQ(read_text(settings_file()), R"({"connectAtStart":true})"
                                        "\n");
  EXPECT_EQ(read_text(settings_file().string() + ".broken"), nested_arrays(100'000));
}

// The depth is the most brackets open at once, found without needing valid JSON, so text can be
// judged before it is parsed.
TEST(JsonNestingDepth, CountsBracketsOutsideStrings) {
  // An escaped quote does not end a string, so the brackets after it do not count; an escaped
  // backslash leaves the next quote to end it, so the [] after it does. Surplus closing brackets
  // must not push the count below zero: "]]]][[" is 2, not -2. Brackets left open count as well.
  const struct {
    const char* text;
    size_t depth;
  } cases[] = {
      {"true", 0},
      {"{}", 1},
      {"[[1],[[2]]]", 3},
      {R"({"a":"[[[{{{"})", 1},
      {R"({"a":"\"[[["})", 1},
      {R"(["\\",[]])", 2},
      {"]]]][[", 2},
      {"[[[", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.text;
}

// A read that fails for a passing reason (here: no descriptor left) is no
// broken file: the change fails and the file stays as it was.
TEST_F(SettingsStoreTest, AFailedReadIsNeverWrittenOver) {
  const std::string content = R"({"startHidden": true, "mine": [1, 2]})";
  write_text(settings_file(), content);
  // A descriptor limit holds for the whole process, so it is lowered in a child and only the
  // resulting text comes back to be checked.
  const std::string got = testing::in_child([&] {
    SettingsStore store = make_store();
    // One descriptor left: the lock the change takes first gets it.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    // The limit is one above the highest number allowed. If 5 is the lowest free descriptor, a
    // limit of 6 lets 5 be opened and refuses the next one, which is the read of the settings
    // file.
    const rlimit one_more{static_cast<rlim_t>(lowest_free) + 1,
                          static_cast<rlim_t>(lowest_free) + 1};
    if (::setrlimit(RLIMIT_NOFILE, &one_more) != 0) return std::string("setrlimit failed");
    const auto changed = store.set("connectAtStart", true);
    return changed ? std::string("(ok)") : changed.error();
  });
  EXPECT_EQ(got, "Cannot read " + settings_file().string() + ": Too many open files (os error 24)");
  EXPECT_EQ(read_text(settings_file()), content);
  EXPECT_FALSE(std::filesystem::exists(settings_file().string() + ".broken"));
}

TEST_F(SettingsStoreTest, KeepsKeysItDoesNotKnowAndSettlesWrongTypesOnWrite) {
  // Two keys the store has no use for, one of them nested, and a known key holding a string.
  write_text(settings_file(),
             R"({"future": {"nested": [1, 2]}, "startHidden": "yes", "server": "vpn:1"})");
  SettingsStore store = make_store();
  EXPECT_EQ(store.read(), record(false, false)) << "a value that is not a boolean is the default";
  ASSERT_TRUE(store.set("startHidden", true));
  // The unknown keys come back unchanged, the string under startHidden has become a boolean, and
  // no other default has been added.
  EXPECT_EQ(json::parse(read_text(settings_file())),
            json({{"future", {{"nested", {1, 2}}}}, {"startHidden", true}, {"server", "vpn:1"}}));
  EXPECT_TRUE(warnings_.empty());
  // Only the file itself is in its directory: no temporary file is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(settings_file().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(SettingsStoreTest, StartAtLoginWritesTheEntryThatFollowsStartHiddenAndRemovesIt) {
  SettingsStore store = make_store();
  auto changed = store.set("startAtLogin", true);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed.value(), record(true, false));
  // The search includes the line breaks on both sides, so it matches a whole line: the path is
  // quoted and no --hidden follows it.
  const std::string entry = read_text(autostart_file());
  EXPECT_NE(entry.find("\nExec=\"/opt/tarno gui/tarno-gui\"\n"), std::string::npos) << entry;
  EXPECT_FALSE(std::filesystem::exists(settings_file())) << "start at login is the entry alone";
  // Directories it makes, and the entry, are its user's alone.
  for (const auto& made : {dir_.path() / "cfg", autostart_file().parent_path()})
    EXPECT_EQ(std::filesystem::status(made).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(autostart_file()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // While the entry is on, changing this setting rewrites it, since the entry's command line is
  // what carries the choice to the next login.
  ASSERT_TRUE(store.set("startHidden", true));
  EXPECT_NE(read_text(autostart_file()).find("\nExec=\"/opt/tarno gui/tarno-gui\" --hidden\n"),
            std::string::npos);
  ASSERT_TRUE(store.set("startHidden", false));
  EXPECT_NE(read_text(autostart_file()).find("\nExec=\"/opt/tarno gui/tarno-gui\"\n"),
            std::string::npos);

  // Start hidden is kept in the settings file, so it survives the removal of the entry. That is
  // why the record is (false, true) and why the entry made again below has --hidden.
  ASSERT_TRUE(store.set("startHidden", true));
  changed = store.set("startAtLogin", false);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed.value(), record(false, true));
  EXPECT_FALSE(std::filesystem::exists(autostart_file()));
  EXPECT_TRUE(store.set("startAtLogin", false)) << "removing what is gone is no failure";

  // Turned on again, the entry starts hidden at once.
  ASSERT_TRUE(store.set("startAtLogin", true));
  EXPECT_NE(read_text(autostart_file()).find(" --hidden\n"), std::string::npos);
}

// With a system-wide entry of the same name, turning "Start at login" off
// must override it: the user's entry says Hidden=true rather than going.
TEST_F(SettingsStoreTest, StartAtLoginOffHidesASystemWideEntry) {
  const std::filesystem::path system = dir_.path() / "xdg/autostart/dev.tarno.gui.desktop";
  // The first system-wide path does not exist, so the search has to go on to the second.
  SettingsStore store(
      {settings_file(), autostart_file(), {dir_.path() / "none/autostart/x.desktop", system}},
      AutostartEntry{
          "tarno VPN", "Start at login", "dev.tarno.gui", "/usr/bin/tarno-gui", false, {}},
      nullptr);
  write_text(system, "[Desktop Entry]\nType=Application\nExec=tarno-gui\n");
  EXPECT_EQ(store.read()["startAtLogin"], true) << "the system-wide entry starts it";
  auto changed = store.set("startAtLogin", false);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed.value()["startAtLogin"], false);
  // Removing the user's entry would not be enough here, as the system-wide one would then start
  // the program again.
  EXPECT_NE(read_text(autostart_file()).find("\nHidden=true\n"), std::string::npos);
  ASSERT_TRUE(store.set("startAtLogin", true));
  // Turning it on has to replace the overriding entry, not just leave it in place.
  EXPECT_EQ(read_text(autostart_file()).find("Hidden"), std::string::npos);
  EXPECT_EQ(store.read()["startAtLogin"], true);

  // Without one, the user's entry simply goes.
  std::filesystem::remove(system);
  ASSERT_TRUE(store.set("startAtLogin", false));
  EXPECT_FALSE(std::filesystem::exists(autostart_file()));
}

// A program path no entry can hold is started by its name, and the page says
// so while the entry is on.
TEST_F(SettingsStoreTest, AProgramStartedByNameIsNoted) {
  // In an Exec line a percent sign starts a field code. The last argument is the name used instead
  // of the path, and the note says that this happened.
  const AutostartEntry entry = autostart_entry_for("tarno VPN", "Start at login", "dev.tarno.gui",
                                                   "/opt/100%/tarno-gui", "tarno-gui");
  // With an empty note the comparison below would prove little.
  ASSERT_FALSE(entry.note.empty());
  SettingsStore store({settings_file(), autostart_file(), {}}, entry, nullptr);
  // The note concerns an entry that does not exist yet, so it is held back until start at login is
  // on.
  EXPECT_EQ(store.read()["notes"], json::array());
  auto changed = store.set("startAtLogin", true);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed.value()["notes"], json::array({entry.note}));
  EXPECT_NE(read_text(autostart_file()).find("\nExec=tarno-gui\n"), std::string::npos);
}

TEST_F(SettingsStoreTest, StartAtLoginShowsTheEntryAsItIsOnDisk) {
  SettingsStore store = make_store();
  // Only the keys in the [Desktop Entry] group count, so Hidden=true under an action leaves the
  // entry on. The second row is used again by its index after the loop, so it must stay the
  // Hidden=true case.
  const struct {
    const char* text;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=tarno-gui\n", true},
      {"[Desktop Entry]\nType=Application\nExec=tarno-gui\nHidden=true\n", false},
      {"[Desktop Entry]\nType=Application\nExec=tarno-gui\nX-GNOME-Autostart-enabled=false\n",
       false},
      {"[Desktop Entry]\nType=Application\nExec=tarno-gui\n[Desktop Action X]\nHidden=true\n",
       true},
      {"[Desktop Entry]\nType=Link\nExec=tarno-gui\n", false},
      {"not an entry\n", false},
  };
  for (const auto& c : cases) {
    // The entry changes behind the store's back, and each read has to show what is on disk now.
    write_text(autostart_file(), c.text);
    EXPECT_EQ(store.read()["startAtLogin"], c.enabled) << c.text;
  }
  // A hidden entry no longer starts the program, so "Start hidden" leaves it.
  write_text(autostart_file(), cases[1].text);
  ASSERT_TRUE(store.set("startHidden", true));
  EXPECT_EQ(read_text(autostart_file()), cases[1].text);
}

TEST_F(SettingsStoreTest, RefusesWhatItCannotDoAndChangesNothing) {
  SettingsStore store = make_store();
  // One letter away from a real name. It is refused before any directory is made.
  auto unknown = store.set("startsHidden", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown setting startsHidden");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "cfg"));

  // The application's directory is a file: nothing can be written under it.
  write_text(settings_file().parent_path(), "in the way");
  auto blocked = store.set("startHidden", true);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            "Cannot write " + settings_file().string() + ": Not a directory (os error 20)");

  // With empty paths, reading still gives the defaults, and only a change reports that there is
  // nowhere to write.
  SettingsStore homeless({}, AutostartEntry{}, nullptr);
  EXPECT_EQ(homeless.read(), record(false, false));
  const auto no_home = homeless.set("startAtLogin", true);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(),
            "Cannot write settings: no configuration directory ($XDG_CONFIG_HOME and $HOME are "
            "unset)");
}

TEST_F(SettingsStoreTest, CommandsDecodeStrictlyAndReplyWithTheRecord) {
  SettingsStore store = make_store();
  auto sink = std::make_shared<testing::RecordingSink>();
  StateMutex state;
  // The settings commands need the store alone, so the two pointers before it can be null.
  const CommandContext context{sink, state, nullptr, nullptr, &store};

  EXPECT_EQ(json::parse(dispatch(context, "get_settings", json::object()).json),
            record(false, false));
  const Reply set =
      dispatch(context, "set_setting", json{{"name", "startAtLogin"}, {"value", true}});
  EXPECT_TRUE(set.ok);
  EXPECT_EQ(json::parse(set.json), record(true, false));
  EXPECT_TRUE(std::filesystem::exists(autostart_file()));

  // The entry is on at this point and every body asks for false, so a call wrongly let through
  // could be seen to turn it off. The first two fail while the arguments are decoded; the third
  // decodes well and gets the store's own error.
  const struct {
    json body;
    const char* error;
  } refused[] = {
      {{{"name", "startAtLogin"}, {"value", "false"}},
       "invalid args `value` for command `set_setting`: invalid type: found string, expected a "
       "boolean"},
      {{{"value", false}},
       "invalid args `name` for command `set_setting`: command set_setting missing required key "
       "name"},
      {{{"name", "nope"}, {"value", false}}, "Unknown setting nope"},
  };
  for (const auto& c : refused) {
    const Reply r = dispatch(context, "set_setting", c.body);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failure_text(), c.error);
  }
  EXPECT_TRUE(std::filesystem::exists(autostart_file())) << "refused calls change nothing";
}

// The connection is kept only while remembering is on, and switching it off
// forgets it; the auth key never reaches the file.
TEST_F(SettingsStoreTest, RemembersTheConnectionWhileSwitchedOn) {
  SettingsStore store = make_store();
  // Remembering is on by default, but nothing has been kept yet.
  EXPECT_EQ(store.remembered(), std::nullopt);
  RememberedConnection c;
  c.server = "vpn.example:51820";
  c.full_tunnel = true;
  ASSERT_TRUE(store.remember(c));
  EXPECT_EQ(store.remembered(), c);
  EXPECT_EQ(json::parse(read_text(settings_file()))["connection"]["server"], "vpn.example:51820");

  // Switching off deletes the stored connection from the file instead of only ignoring it.
  ASSERT_TRUE(store.set("rememberConnection", false));
  EXPECT_EQ(store.remembered(), std::nullopt);
  EXPECT_FALSE(json::parse(read_text(settings_file())).contains("connection"));
  // Succeeds although nothing is stored, so a caller need not check the setting first.
  ASSERT_TRUE(store.remember(c));  // off: nothing is kept
  EXPECT_FALSE(json::parse(read_text(settings_file())).contains("connection"));

  ASSERT_TRUE(store.set("rememberConnection", true));
  // Switching on again does not bring the old connection back.
  EXPECT_EQ(store.remembered(), std::nullopt);
}

}  // namespace
}  // namespace tarno
