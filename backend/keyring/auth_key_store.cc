/*
 * Keeps one auth key per server address in the Secret Service through libsecret's asynchronous
 * calls. Each operation passes through with_service, which connects on first need, queues callers
 * meanwhile and keeps the answer until the bus name watch makes it stale. Lookup and clearing then
 * carry a heap-allocated job from callback to callback as a raw pointer, which each callback
 * adopts again before anything else. Both treat an empty search as final only once no collection
 * is locked, and go round at most once more after an unlock. A cancelled call means the store is
 * gone, so callbacks return without touching it.
 */
#include "keyring/auth_key_store.h"

#include <utility>

#include "base/wipe_secret.h"
#include "keyring/keyring_locked.h"

namespace tarno {
namespace {

constexpr const char* kServerAttribute = "server";
constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

// The "why not" shown beside the switch when no Secret Service answers.
std::string unavailable_text(const GError* error) {
  return std::string("No Secret Service (keyring) on the session bus: ") + error->message;
}

std::string failure_text(const char* what, const GError* error) {
  return std::string(what) + ": " + error->message;
}

bool cancelled(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

using Attributes = std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)>;

// A null `server` gives an empty table, which together with the schema matches the keys of every
// server. Names and values are duplicated because the table releases them with g_free.
Attributes attributes_for(const std::string* server) {
  Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free),
                   &g_hash_table_unref);
  if (server)
    g_hash_table_insert(table.get(), g_strdup(kServerAttribute), g_strdup(server->c_str()));
  return table;
}

// The one-shot callback of an asynchronous call, owned by the call's
// user_data until it finishes.
template <typename T>
struct Callback {
  std::function<void(T)> done;
  static gpointer hold(std::function<void(T)> done) {
    return new Callback{std::move(done)};  // NOLINT: handed to GLib, adopted in take()
  }
  // Makes the caller the owner again, so the callback is freed on every way out, a cancelled call
  // included. It must be taken once per hold().
  static std::unique_ptr<Callback> take(gpointer data) {
    return std::unique_ptr<Callback>(static_cast<Callback*>(data));
  }
};

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

}  // namespace

// GLib also reports the name's current state once after the watch starts; while no answer is kept,
// both handlers ignore that report.
AuthKeyStore::AuthKeyStore(const std::string& application_id)
    : schema_(secret_schema_new(application_id.c_str(), SECRET_SCHEMA_NONE, kServerAttribute,
                                SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr)),
      cancellable_(g_cancellable_new()),
      watch_id_(g_bus_watch_name(G_BUS_TYPE_SESSION, kSecretServiceName,
                                 G_BUS_NAME_WATCHER_FLAGS_NONE, &AuthKeyStore::on_appeared,
                                 &AuthKeyStore::on_vanished, this, nullptr)) {}

// Ending the watch keeps its handlers from running with a dead `this`. Calls under way then finish
// as cancelled, which their callbacks test before they use the store. Callers still in waiting_
// are dropped without being called.
AuthKeyStore::~AuthKeyStore() {
  g_bus_unwatch_name(watch_id_);
  g_cancellable_cancel(cancellable_.get());
}

void AuthKeyStore::on_change(std::function<void()> changed) { changed_ = std::move(changed); }

void AuthKeyStore::on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  // availability_ has three states: empty when nothing was asked yet or the answer went stale,
  // holding an empty Availability when the service answers, and holding a text when it does not.
  auto* self = static_cast<AuthKeyStore*>(data);
  // Only an answer of "none" is out of date; the next call asks again.
  if (!self->availability_ || !self->availability_->has_value()) return;
  // Reset before changed_ runs, so that a probe made from that callback connects again instead of
  // getting the old refusal.
  self->availability_.reset();
  if (self->changed_) self->changed_();
}

void AuthKeyStore::on_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<AuthKeyStore*>(data);
  // The reverse of on_appeared: only a "yes" goes stale here. While a probe is under way there is
  // no answer to drop, and on_service sets one.
  if (!self->availability_ || self->availability_->has_value()) return;
  // The service's session went with it: the next call connects anew.
  self->service_.reset();
  // libsecret keeps a shared service instance of its own; without this, secret_service_get could
  // hand the old one back after our reference is gone.
  secret_service_disconnect();
  self->availability_.reset();
  if (self->changed_) self->changed_();
}

void AuthKeyStore::probe(std::function<void(const Availability&)> done) {
  with_service(
      [done = std::move(done)](SecretService*, const Availability& why_not) { done(why_not); });
}

// With an answer at hand `then` runs before this returns; otherwise it waits for on_service. The
// service pointer is null exactly when the Availability holds a reason, which is why callers may
// dereference `why_not` after finding no service.
void AuthKeyStore::with_service(std::function<void(SecretService*, const Availability&)> then) {
  if (availability_) {
    then(service_.get(), *availability_);
    return;
  }
  waiting_.push_back(std::move(then));
  // One connection attempt serves every caller queued while it runs.
  if (probing_) return;
  probing_ = true;
  // Opening a session needs the service itself to answer, not just a bus.
  secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable_.get(), &AuthKeyStore::on_service,
                     this);
}

void AuthKeyStore::on_service(GObject*, GAsyncResult* result, gpointer data) {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_finish(result, &raw);
  g_autoptr(GError) error = raw;
  // Cancelled only by the destructor: the store is gone, touch nothing.
  if (error && cancelled(error)) return;
  auto* self = static_cast<AuthKeyStore*>(data);
  self->probing_ = false;
  if (service) {
    // Takes over the reference that the finish call returned.
    self->service_.reset(service);
    self->availability_ = Availability{};
  } else {
    self->availability_ = Availability{unavailable_text(error)};
  }
  // Moved out first, so that a callback which calls the store again cannot alter the list being
  // walked. The answer is already set by then, so such a call is served at once.
  auto waiting = std::move(self->waiting_);
  for (auto& then : waiting) then(self->service_.get(), *self->availability_);
}

void AuthKeyStore::store(const std::string& server, const std::string& key,
                         std::function<void(Result<void>)> done) {
  // The init-capture gives the lambda a key it can change; a plain capture of the const parameter
  // would be const and could not be wiped.
  with_service([this, server, key = std::string(key), done = std::move(done)](
                   SecretService* service, const Availability& why_not) mutable {
    // Built before the test for a missing service, so that the wipe below happens on the failing
    // path too.
    std::unique_ptr<SecretValue, SecretValueUnref> value(
        service ? secret_value_new(key.c_str(), static_cast<gssize>(key.size()), "text/plain")
                : nullptr);
    // The value holds its own copy (in memory libsecret wipes); ours goes.
    wipe_secret(key);
    if (!service) return done(Error{*why_not});
    // The label names the server and never the key, since keyring programs show labels openly.
    const std::string label = std::string(schema_->name) + " auth key for " + server;
    secret_service_store(
        service, schema_.get(), attributes_for(&server).get(), SECRET_COLLECTION_DEFAULT,
        label.c_str(), value.get(), cancellable_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto callback = Callback<Result<void>>::take(data);
          GError* raw = nullptr;
          secret_service_store_finish(SECRET_SERVICE(source), result, &raw);
          g_autoptr(GError) error = raw;
          if (error && cancelled(error)) return;
          if (error) return callback->done(Error{failure_text("Cannot store the auth key", error)});
          callback->done({});
        },
        Callback<Result<void>>::hold(std::move(done)));
  });
}

// One lookup under way: what it looks for, and whether it looked again after
// an unlock already.
struct AuthKeyStore::Looking {
  AuthKeyStore* store;
  // A reference of the job's own: on_vanished may drop the store's while the lookup is still
  // running.
  std::unique_ptr<SecretService, ObjectUnref> service;
  std::string server;
  std::function<void(Result<std::optional<std::string>>)> done;
  bool looked_again = false;
};

void AuthKeyStore::lookup(const std::string& server,
                          std::function<void(Result<std::optional<std::string>>)> done) {
  with_service([this, server, done = std::move(done)](SecretService* service,
                                                      const Availability& why_not) mutable {
    if (!service) return done(Error{*why_not});
    auto job = std::make_unique<Looking>();
    job->store = this;
    job->service.reset(SECRET_SERVICE(g_object_ref(service)));
    job->server = server;
    job->done = std::move(done);
    look(std::move(job));
  });
}

// A key found ends the job at once. An empty result goes on to unlock_collections, whose answer
// decides between "nothing kept", one more look and the locked error.
void AuthKeyStore::look(std::unique_ptr<Looking> job) {
  Looking* held = job.release();  // adopted by the callback
  secret_service_lookup(
      held->service.get(), held->store->schema_.get(), attributes_for(&held->server).get(),
      held->store->cancellable_.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Looking> job(static_cast<Looking*>(data));
        GError* raw = nullptr;
        std::unique_ptr<SecretValue, SecretValueUnref> value(
            secret_service_lookup_finish(SECRET_SERVICE(source), result, &raw));
        g_autoptr(GError) error = raw;
        if (error && cancelled(error)) return;
        if (error) return job->done(Error{failure_text("Cannot read the auth key", error)});
        if (value) {
          gsize length = 0;
          const gchar* secret = secret_value_get(value.get(), &length);
          // Copied by length, as the bytes belong to `value` and go with it. A kept but empty key
          // comes back as an empty string, distinct from the nullopt for no key.
          return job->done(std::optional<std::string>(std::string(secret, length)));
        }
        // Nothing found is "nothing kept" only where nothing is locked.
        Looking* held = job.release();
        unlock_collections(held->service.get(), held->store->cancellable_.get(),
                           [held](Result<Unlocking> unlocking) {
                             // Adopts the job released above, so this callback may run only once;
                             // a second run would free the job twice.
                             std::unique_ptr<Looking> job(held);
                             if (!unlocking) return job->done(Error{unlocking.error()});
                             switch (unlocking.value()) {
                               case Unlocking::kNothingLocked:
                                 return job->done(std::optional<std::string>());
                               case Unlocking::kUnlocked:
                                 // The first unlock leads to a second look. If that finds nothing
                                 // and collections had to be unlocked yet again, the lookup ends
                                 // with the locked error instead of going round forever.
                                 if (job->looked_again) break;
                                 job->looked_again = true;
                                 return look(std::move(job));
                               case Unlocking::kStillLocked:
                                 break;
                             }
                             job->done(Error{std::string(kKeyringLockedText)});
                           });
      },
      held);
}

// One clear_all under way: the service it talks to, held for the whole run,
// why the unlock failed (if it did), and the caller's callback.
struct AuthKeyStore::Clearing {
  AuthKeyStore* store;
  SecretService* service;  // a reference of our own
  std::function<void(Result<void>)> done;
  // Holds the first failure of a round, from the search that unlocks or from the clear after it.
  // It is told only when on_checked finds keys left.
  std::string unlock_failure;
  bool cleared_again = false;  // after an unlock of the collections
  // Gives back the reference taken in clear_all, whichever callback ends the job.
  ~Clearing() { g_object_unref(service); }
};

namespace {

using ItemList = std::unique_ptr<GList, void (*)(GList*)>;
// The search hands over both the list and a reference to each item, so both are released.
void free_items(GList* items) { g_list_free_full(items, g_object_unref); }

// The servers of the items still there, for the error text.
std::string servers_of(GList* items) {
  std::string servers;
  for (GList* it = items; it; it = it->next) {
    GHashTable* attributes = secret_item_get_attributes(SECRET_ITEM(it->data));
    const auto* server =
        static_cast<const char*>(g_hash_table_lookup(attributes, kServerAttribute));
    // Items are listed one by one without merging: two for host-a and one lacking the attribute
    // read "host-a, host-a, (no server)".
    if (!servers.empty()) servers += ", ";
    servers += server ? server : "(no server)";
    // The attribute table is a reference of ours, and `server` points into it, so it goes only
    // after the name was copied.
    g_hash_table_unref(attributes);
  }
  return servers;
}

}  // namespace

void AuthKeyStore::clear_all(std::function<void(Result<void>)> done) {
  with_service(
      [this, done = std::move(done)](SecretService* service, const Availability& why_not) mutable {
        if (!service) return done(Error{*why_not});
        clear(std::make_unique<Clearing>(this, SECRET_SERVICE(g_object_ref(service)),
                                         std::move(done), std::string()));
      });
}

// Starts one round: search with unlock, clear, then search again in on_checked, which may call
// this a second time.
void AuthKeyStore::clear(std::unique_ptr<Clearing> job) {
  Clearing* held = job.release();  // adopted by on_unlocked
  // Every key of ours, locked ones included: the service asks the user
  // to unlock those (its own prompt) before it answers.
  secret_service_search(held->service, schema_.get(), attributes_for(nullptr).get(),
                        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                        cancellable_.get(), &AuthKeyStore::on_unlocked, held);
}

void AuthKeyStore::on_unlocked(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Clearing> job(static_cast<Clearing*>(data));
  GError* raw = nullptr;
  // The items themselves are not used; this search is run for the unlocking it asks for, and the
  // list is freed on return.
  ItemList items(secret_service_search_finish(SECRET_SERVICE(source), result, &raw), &free_items);
  g_autoptr(GError) error = raw;
  if (error && cancelled(error)) return;
  // A refused or failed unlock is no end yet: what is unlocked goes, and
  // what stays is named below.
  if (error) job->unlock_failure = error->message;
  Clearing* held = job.release();
  secret_service_clear(
      held->service, held->store->schema_.get(), attributes_for(nullptr).get(),
      held->store->cancellable_.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Clearing> job(static_cast<Clearing*>(data));
        GError* raw = nullptr;
        secret_service_clear_finish(SECRET_SERVICE(source), result, &raw);
        g_autoptr(GError) error = raw;
        if (error && cancelled(error)) return;
        // An error here does not end the job either. The reason from the unlock, if there is one,
        // takes precedence.
        if (error && job->unlock_failure.empty()) job->unlock_failure = error->message;
        Clearing* held = job.release();
        // What is left, locked or not: the answer rests on this alone.
        secret_service_search(held->service, held->store->schema_.get(),
                              attributes_for(nullptr).get(), SECRET_SEARCH_ALL,
                              held->store->cancellable_.get(), &AuthKeyStore::on_checked, held);
      },
      held);
}

void AuthKeyStore::on_checked(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Clearing> job(static_cast<Clearing*>(data));
  GError* raw = nullptr;
  ItemList left(secret_service_search_finish(SECRET_SERVICE(source), result, &raw), &free_items);
  g_autoptr(GError) error = raw;
  if (error && cancelled(error)) return;
  // Unlike the two steps before, a failure here is final: without this list nobody can say whether
  // keys remain.
  if (error) return job->done(Error{failure_text("Cannot remove the auth key", error)});
  // An empty GList is a null pointer, so this tests for at least one key left.
  if (left) {
    const std::string why =
        job->unlock_failure.empty() ? "the keyring stayed locked" : job->unlock_failure;
    return job->done(
        Error{"Cannot remove the auth key for " + servers_of(left.get()) + ": " + why});
  }
  // Nothing found is "nothing left" only where nothing is locked.
  Clearing* held = job.release();
  // A plain search can come back empty while a locked collection still hides keys, so success
  // waits for this answer.
  unlock_collections(held->service, held->store->cancellable_.get(),
                     [held](Result<Unlocking> unlocking) {
                       std::unique_ptr<Clearing> job(held);
                       if (!unlocking) return job->done(Error{unlocking.error()});
                       switch (unlocking.value()) {
                         case Unlocking::kNothingLocked:
                           return job->done({});
                         case Unlocking::kUnlocked:
                           // At most two rounds: the first kUnlocked sets the flag and clears
                           // again, a second one falls through to the locked error.
                           if (job->cleared_again) break;
                           job->cleared_again = true;
                           // A failure from the first round must not be given as the reason for
                           // keys left after the second.
                           job->unlock_failure.clear();
                           // Reading job->store in the statement that moves the job is well
                           // defined: since C++17 the called expression is evaluated before its
                           // arguments.
                           return job->store->clear(std::move(job));
                         case Unlocking::kStillLocked:
                           break;
                       }
                       job->done(Error{std::string(kKeyringLockedText)});
                     });
}

}  // namespace tarno
