// Whether the auth key is left behind in memory the program frees. This
// binary replaces the global operator new and delete: while a test watches,
// every block freed through delete is searched for the key before it goes.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "base/wipe_secret.h"
#include "bridge/wipe_call.h"
#include "core_test_support.h"

namespace {

// What is searched for: kept outside the heap, written before watching starts.
char g_needle[64];
std::size_t g_needle_size = 0;
std::atomic<bool> g_watching{false};
std::atomic<int> g_found{0};

void* allocate(std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void release(void* p) {
  if (!p) return;
  if (g_watching.load() && memmem(p, malloc_usable_size(p), g_needle, g_needle_size)) ++g_found;
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace tarno {
namespace {

using nlohmann::json;

// Answers at once; a key stored for "vpn:1" is what a lookup finds.
class OneKeyVault : public AuthKeyVault {
 public:
  void probe(std::function<void(const Availability&)> done) override { done(std::nullopt); }
  void store(const std::string&, const std::string&,
             std::function<void(Result<void>)> done) override {
    ++stores;
    done({});
  }
  void lookup(const std::string& server,
              std::function<void(Result<std::optional<std::string>>)> done) override {
    done(server == "vpn:1" ? std::optional<std::string>(key) : std::nullopt);
  }
  void clear_all(std::function<void(Result<void>)> done) override { done({}); }
  std::string key;
  int stores = 0;
};

class FreedSecrets : public testing::CoreTest {
 protected:
  FreedSecrets() {
    context_.settings = &store_;
    context_.auth_keys = &vault_;
    // Made here, not in a literal: a key of 38 characters lives on the heap.
    key_ = "tarno-";
    constexpr std::string_view kDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t i = 0; key_.size() < 38; ++i) key_ += kDigits[(i * 7 + 3) % kDigits.size()];
    vault_.key = key_;
    // A piece long enough to be nothing but the key, short enough to be
    // found in a partial copy too.
    g_needle_size = 20;
    memcpy(g_needle, key_.data() + 6, g_needle_size);
  }
  ~FreedSecrets() override {
    wipe_secret(key_);
    wipe_secret(vault_.key);
  }

  // How many freed blocks held the key while `work` ran.
  int freed_with_key(const std::function<void()>& work) {
    g_found = 0;
    g_watching = true;
    work();
    g_watching = false;
    return g_found.load();
  }

  testing::TempDir files_;
  SettingsStore store_{
      {files_.path() / "settings.json", files_.path() / "autostart.desktop", {}},
      AutostartEntry{"tarno VPN", "Start at login", "dev.tarno.gui", "/x", false, {}},
      nullptr};
  OneKeyVault vault_;
  std::string key_;
};

// A start with the key from the page, its stop, and the key read back for
// the page: each copy the program makes on the way is wiped before it is
// freed. (The test's own copies are wiped by the test.)
TEST_F(FreedSecrets, NoFreedBlockHoldsTheAuthKey) {
  testing::ScopedEnv hang("FAKE_TARNO_HANG", "1");
  for (const bool remembering : {false, true}) {
    SCOPED_TRACE(remembering ? "Remember the auth key on" : "off");
    ASSERT_TRUE(call("set_setting", {{"name", "rememberAuthKey"}, {"value", remembering}}).ok);
    CallBody body = json{{"server", "vpn:1"}, {"authKey", key_}, {"fullTunnel", false}};
    std::optional<Reply> started;
    EXPECT_EQ(freed_with_key([&] {
                dispatch(context_, "start_client", body, [&](Reply r) { started = std::move(r); });
                wipe_strings(body);
              }),
              0);
    ASSERT_TRUE(started && started->ok) << (started ? started->json : "no reply");
    EXPECT_EQ(vault_.stores, remembering ? 1 : 0);
    EXPECT_EQ(freed_with_key([&] { ASSERT_TRUE(call("stop_vpn").ok); }), 0);
    vault_.stores = 0;
  }

  std::optional<Reply> found;
  EXPECT_EQ(freed_with_key([&] {
              dispatch(context_, "get_auth_key", json{{"server", "vpn:1"}},
                       [&](Reply r) { found = std::move(r); });
            }),
            0);
  ASSERT_TRUE(found && found->ok);
  EXPECT_EQ(json::parse(found->json), key_);
  wipe_secret(found->json);
}

}  // namespace
}  // namespace tarno
