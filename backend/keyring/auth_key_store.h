#pragma once

#include <libsecret/secret.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "keyring/auth_key_vault.h"

namespace tarno {

// The client's auth key in the Secret Service (a keyring daemon on the
// session bus), one per server address: a schema named by the application
// identifier with the server address as its one attribute. Everything is
// asynchronous: each call returns at once and its callback runs later on the
// thread-default main context of the caller, so the window never waits on
// the keyring (which may be asking the user to unlock it). The key is never
// written anywhere else and appears in no error text.
//
// Main thread only. Callbacks of calls still under way when the store goes
// are not called.
class AuthKeyStore : public AuthKeyVault {
 public:
  explicit AuthKeyStore(const std::string& application_id);
  AuthKeyStore(const AuthKeyStore&) = delete;
  AuthKeyStore& operator=(const AuthKeyStore&) = delete;
  ~AuthKeyStore() override;

  // Connects to the Secret Service once; `done` learns whether it answers
  // (and why not). Later calls reuse the answer of the first, until the
  // service's name appears on the bus or goes away.
  void probe(std::function<void(const Availability&)> done) override;

  // Stores `key` for `server`, replacing what was stored for it.
  void store(const std::string& server, const std::string& key,
             std::function<void(Result<void>)> done) override;
  // Called on the loop's thread when a Secret Service appears on the session
  // bus where there was none, or the one there goes away.
  void on_change(std::function<void()> changed);

  // The key stored for `server`, or nothing; an error when a collection stays
  // locked (a locked keyring may hide the key), after the service's prompt.
  void lookup(const std::string& server,
              std::function<void(Result<std::optional<std::string>>)> done) override;
  // Removes every key this program stored (for every server), locked ones
  // too once the user unlocked them through the service's prompt. Fails
  // naming the servers whose keys are still there when any is left, and
  // saying the keyring is locked when a collection stays locked.
  void clear_all(std::function<void(Result<void>)> done) override;

 private:
  // Runs `then` with the service once the probe has an answer; with the
  // reason instead when there is none.
  void with_service(std::function<void(SecretService*, const Availability&)> then);
  static void on_service(GObject* source, GAsyncResult* result, gpointer data);
  static void on_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner,
                          gpointer data);
  static void on_vanished(GDBusConnection* bus, const gchar* name, gpointer data);
  struct Clearing;
  struct Looking;
  static void look(std::unique_ptr<Looking> job);
  void clear(std::unique_ptr<Clearing> job);
  static void on_unlocked(GObject* source, GAsyncResult* result, gpointer data);
  static void on_checked(GObject* source, GAsyncResult* result, gpointer data);

  struct SchemaUnref {
    void operator()(SecretSchema* schema) const { secret_schema_unref(schema); }
  };
  struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
  };

  std::unique_ptr<SecretSchema, SchemaUnref> schema_;
  std::unique_ptr<GCancellable, ObjectUnref> cancellable_;
  std::unique_ptr<SecretService, ObjectUnref> service_;  // once the probe succeeded
  std::optional<Availability> availability_;             // the probe's answer, once there
  bool probing_ = false;
  guint watch_id_ = 0;  // the watch of the service's bus name
  std::function<void()> changed_;
  std::vector<std::function<void(SecretService*, const Availability&)>> waiting_;
};

}  // namespace tarno
