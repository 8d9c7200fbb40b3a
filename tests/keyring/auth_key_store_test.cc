// The auth key store against a real Secret Service: gnome-keyring-daemon on
// a private session bus, in a temporary home, unlocked with a password given
// on its standard input, or started locked (as after an automatic login).
#include "keyring/auth_key_store.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "keyring/keyring_locked.h"
#include "test_deadline.h"

namespace tarno {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

constexpr const char* kAppId = "dev.tarno.gui.test";

// Runs the default main context until `pred` holds; false after 20 s (scaled).
template <typename Pred>
bool run_until(Pred pred,
               std::chrono::milliseconds limit = testing::scaled(std::chrono::seconds(20))) {
  const auto deadline = steady_clock::now() + limit;
  while (!pred()) {
    if (steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Runs the default main context for `ms` milliseconds.
void spin_for(int ms) {
  const auto until = steady_clock::now() + std::chrono::milliseconds(ms);
  run_until([&] { return steady_clock::now() > until; }, std::chrono::milliseconds(ms) * 2);
}

bool name_has_owner(const char* name) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return false;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &error);
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply, "(b)", &owned);
  return owned;
}

// Whether `needle` appears in any file under `dir`.
bool found_in_files(const fs::path& dir, const std::string& needle) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    if (content.find(needle) != std::string::npos) return true;
  }
  return false;
}

// One private bus for the whole binary: libsecret and GIO keep their
// connection to the session bus for the rest of the process.
class KeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char templ[] = "/tmp/keyring-test-XXXXXX";
    home_ = new fs::path(mkdtemp(templ));  // NOLINT: lives for the suite
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
  }

  static void TearDownTestSuite() {
    stop_keyring();
    // libsecret's shared service holds the bus, which the bus's end waits for.
    secret_service_disconnect();
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
    fs::remove_all(*home_);
    delete home_;  // NOLINT
  }

  // Each test starts with no daemon and an empty home.
  void SetUp() override {
    stop_keyring();
    for (const auto& entry : fs::directory_iterator(*home_)) fs::remove_all(entry.path());
  }
  void TearDown() override { stop_keyring(); }

  // Starts gnome-keyring-daemon with the secrets component, unlocked with
  // the password or, without `unlock`, with its keyrings as loaded: locked.
  static void start_keyring(bool unlock = true) {
    const fs::path runtime = *home_ / "run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    int to_stdin[2];
    ASSERT_EQ(::pipe(to_stdin), 0);
    keyring_pid_ = ::fork();
    ASSERT_GE(keyring_pid_, 0);
    if (keyring_pid_ == 0) {
      ::dup2(to_stdin[0], 0);
      ::close(to_stdin[0]);
      ::close(to_stdin[1]);
      ::setenv("HOME", home_->c_str(), 1);
      ::setenv("XDG_DATA_HOME", (*home_ / "share").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (*home_ / "config").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      if (unlock) {
        ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
                 "--components=secrets", static_cast<char*>(nullptr));
      } else {
        ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground",
                 "--components=secrets", static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(to_stdin[0]);
    const char password[] = "test-password";
    ASSERT_EQ(::write(to_stdin[1], password, sizeof password - 1),
              static_cast<ssize_t>(sizeof password - 1));
    ::close(to_stdin[1]);
    ASSERT_TRUE(run_until([] { return name_has_owner("org.freedesktop.secrets"); }))
        << "gnome-keyring-daemon did not come up";
  }

  static void stop_keyring(int signal = SIGTERM) {
    if (keyring_pid_ <= 0) return;
    ::kill(keyring_pid_, signal);
    ::waitpid(keyring_pid_, nullptr, 0);
    keyring_pid_ = -1;
    // The shared service's session was with the daemon that went.
    secret_service_disconnect();
    ASSERT_TRUE(run_until([] { return !name_has_owner("org.freedesktop.secrets"); }));
  }

  // The answer of a lookup, error or not.
  static Result<std::optional<std::string>> lookup_result(AuthKeyStore& store,
                                                          const std::string& server) {
    std::optional<Result<std::optional<std::string>>> got;
    store.lookup(server, [&](Result<std::optional<std::string>> r) { got = std::move(r); });
    EXPECT_TRUE(run_until([&] { return got.has_value(); }));
    return got ? std::move(*got) : Result<std::optional<std::string>>(Error{"no answer"});
  }

  static std::optional<std::string> lookup(AuthKeyStore& store, const std::string& server) {
    std::optional<Result<std::optional<std::string>>> got;
    store.lookup(server, [&](Result<std::optional<std::string>> r) { got = std::move(r); });
    EXPECT_TRUE(run_until([&] { return got.has_value(); }));
    EXPECT_TRUE(got && got->ok()) << (got ? got->error() : "");
    return got && got->ok() ? got->value() : std::nullopt;
  }

  static Result<void> wait_for(const std::function<void(std::function<void(Result<void>)>)>& call) {
    std::optional<Result<void>> got;
    call([&](Result<void> r) { got = std::move(r); });
    EXPECT_TRUE(run_until([&] { return got.has_value(); }));
    return got ? *got : Result<void>(Error{"no answer"});
  }

  static inline fs::path* home_ = nullptr;
  static inline GTestDBus* bus_ = nullptr;
  static inline pid_t keyring_pid_ = -1;
};

// Locks the default collection, where the keys are.
void lock_default_collection() {
  g_autoptr(GError) error = nullptr;
  g_autoptr(SecretService) service =
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_TRUE(service) << error->message;
  g_autoptr(SecretCollection) collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(collection) << (error ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  ASSERT_EQ(locked, 1) << (error ? error->message : "nothing locked");
}

// How many items of our schema the service holds, locked ones included.
int items_of_our_schema() {
  g_autoptr(GError) error = nullptr;
  g_autoptr(SecretService) service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) return -1;
  g_autoptr(GHashTable) attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"), const_cast<char*>(kAppId));
  GList* items =
      secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  if (error) return -1;
  const int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return count;
}

// In one test, in this order: nothing on the bus first, then the daemon,
// which the store that found none notices.
TEST_F(KeyringTest, WithoutAndThenWithASecretService) {
  {
    AuthKeyStore store(kAppId);
    int changes = 0;
    store.on_change([&] { ++changes; });
    std::optional<AuthKeyStore::Availability> answer;
    store.probe([&](const AuthKeyStore::Availability& why_not) { answer = why_not; });
    ASSERT_TRUE(run_until([&] { return answer.has_value(); }));
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(answer->value().rfind("No Secret Service (keyring) on the session bus: ", 0), 0u)
        << answer->value();
    // Every call says the same, and nothing is kept anywhere.
    const auto stored =
        wait_for([&](auto done) { store.store("vpn:1", "tarno-key", std::move(done)); });
    EXPECT_EQ(stored.error(), answer->value());

    // The service starting while the program runs is noticed.
    start_keyring();
    ASSERT_TRUE(run_until([&] { return changes == 1; }));
    answer.reset();
    store.probe([&](const AuthKeyStore::Availability& why_not) { answer = why_not; });
    ASSERT_TRUE(run_until([&] { return answer.has_value(); }));
    EXPECT_FALSE(answer->has_value()) << answer->value_or("");
  }

  const std::string key_a = "tarno-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string key_b = "tarno-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  {
    AuthKeyStore store(kAppId);
    std::optional<AuthKeyStore::Availability> answer;
    store.probe([&](const AuthKeyStore::Availability& why_not) { answer = why_not; });
    ASSERT_TRUE(run_until([&] { return answer.has_value(); }));
    EXPECT_FALSE(answer->has_value()) << answer->value_or("");

    EXPECT_EQ(lookup(store, "vpn.example:51820"), std::nullopt);
    ASSERT_TRUE(wait_for([&](auto done) { store.store("vpn.example:51820", "old", done); }));
    ASSERT_TRUE(wait_for([&](auto done) { store.store("vpn.example:51820", key_a, done); }));
    ASSERT_TRUE(wait_for([&](auto done) { store.store("other:1", key_b, done); }));
  }
  {
    // The next start of the program finds the keys, one per server.
    AuthKeyStore store(kAppId);
    EXPECT_EQ(lookup(store, "vpn.example:51820"), key_a);
    EXPECT_EQ(lookup(store, "other:1"), key_b);
    EXPECT_EQ(lookup(store, "vpn.example"), std::nullopt);
    // Another program's schema sees none of them.
    AuthKeyStore stranger("dev.other.app");
    EXPECT_EQ(lookup(stranger, "other:1"), std::nullopt);

    EXPECT_FALSE(found_in_files(*home_, key_a)) << "the key is in a file under the home";

    ASSERT_TRUE(wait_for([&](auto done) { store.clear_all(done); }));
    EXPECT_EQ(lookup(store, "vpn.example:51820"), std::nullopt);
    EXPECT_EQ(lookup(store, "other:1"), std::nullopt);
  }
  {
    // Switched off with the keyring locked: the key goes once the user
    // unlocks it through the service's prompt; without a prompt to answer
    // (as here, with no desktop), the error names the key that is left.
    AuthKeyStore store(kAppId);
    ASSERT_TRUE(wait_for([&](auto done) { store.store("locked:1", key_a, done); }));
    lock_default_collection();
    const Result<void> cleared = wait_for([&](auto done) { store.clear_all(done); });
    std::printf("clear_all with the keyring locked: %s\n",
                cleared ? "ok" : cleared.error().c_str());
    if (cleared) {
      EXPECT_EQ(items_of_our_schema(), 0) << "reported gone, but is there";
    } else {
      EXPECT_EQ(items_of_our_schema(), 1);
      EXPECT_EQ(cleared.error().rfind("Cannot remove the auth key for locked:1: ", 0), 0u)
          << cleared.error();
      EXPECT_EQ(cleared.error().find(key_a), std::string::npos);
    }
  }
  {
    // A store that goes while a call is under way never calls back.
    bool called = false;
    {
      AuthKeyStore store(kAppId);
      store.lookup("other:1", [&](auto) { called = true; });
    }
    spin_for(300);
    EXPECT_FALSE(called);
  }
}

// A daemon that loaded its keyring locked answers searches as if it held
// nothing. Neither switching off nor a lookup may take that for "no key":
// without a prompt to answer (as here, with no desktop) both say the keyring
// is locked, and the key is still there once the keyring is unlocked.
TEST_F(KeyringTest, AKeyringLockedSinceItWasLoadedIsNotTakenForAnEmptyOne) {
  const std::string key = "tarno-llllllllllllllllllllllllllllllll";
  start_keyring();
  {
    AuthKeyStore store(kAppId);
    ASSERT_TRUE(wait_for([&](auto done) { store.store("vpn.example:51820", key, done); }));
  }
  stop_keyring();
  start_keyring(/*unlock=*/false);
  std::printf("items of ours a locked daemon's search finds: %d\n", items_of_our_schema());
  {
    AuthKeyStore store(kAppId);
    const Result<void> cleared = wait_for([&](auto done) { store.clear_all(done); });
    ASSERT_FALSE(cleared) << "switched off with the key still kept";
    EXPECT_EQ(cleared.error(), kKeyringLockedText);

    // Kept or not, the same answer: the locked keyring could hide either.
    for (const char* server : {"vpn.example:51820", "never-kept:1"}) {
      const auto found = lookup_result(store, server);
      ASSERT_FALSE(found) << server << ": " << (found && found.value() ? "a key" : "no key");
      EXPECT_EQ(found.error(), kKeyringLockedText) << server;
    }
  }
  stop_keyring();
  start_keyring();
  AuthKeyStore store(kAppId);
  EXPECT_EQ(lookup(store, "vpn.example:51820"), key);
}

// The daemon killed while it removes the keys, then started again locked:
// no answer of "nothing left" comes while a key is there.
TEST_F(KeyringTest, ADaemonKilledWhileRemovingAndRestartedLockedSaysLocked) {
  constexpr int kKeys = 40;
  start_keyring();
  std::optional<Result<void>> first;
  {
    AuthKeyStore store(kAppId);
    for (int i = 0; i < kKeys; ++i) {
      const std::string server = "vpn" + std::to_string(i) + ":1";
      ASSERT_TRUE(wait_for([&](auto done) { store.store(server, "tarno-k" + server, done); }));
    }
    // Killed once the removal has begun: the daemon writes its keyring file
    // anew after each item it deletes.
    const fs::path file = *home_ / "share" / "keyrings" / "login.keyring";
    const auto inode = [&] {
      struct stat st {};
      return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const ino_t before = inode();
    ASSERT_NE(before, 0u) << file;
    store.clear_all([&](Result<void> r) { first = std::move(r); });
    ASSERT_TRUE(run_until([&] { return first.has_value() || inode() != before; }));
    stop_keyring(SIGKILL);
    ASSERT_TRUE(run_until([&] { return first.has_value(); })) << "no answer after the kill";
  }
  start_keyring(/*unlock=*/false);
  {
    AuthKeyStore store(kAppId);
    const Result<void> cleared = wait_for([&](auto done) { store.clear_all(done); });
    EXPECT_EQ(cleared.error(), kKeyringLockedText);
    const auto found = lookup_result(store, "vpn0:1");
    EXPECT_EQ(found ? std::string("an answer") : found.error(), kKeyringLockedText);
  }
  stop_keyring();
  start_keyring();
  const int left = items_of_our_schema();
  std::printf("keys left after the restart: %d\n", left);
  if (*first) {
    EXPECT_EQ(left, 0) << "the removal said done, but keys are left";
  }
  // Unlocked, the switch can go off for good.
  AuthKeyStore store(kAppId);
  EXPECT_TRUE(wait_for([&](auto done) { store.clear_all(done); }));
  EXPECT_EQ(items_of_our_schema(), 0);
}

}  // namespace
}  // namespace tarno
