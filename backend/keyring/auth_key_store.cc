#include "keyring/auth_key_store.h"

#include <utility>

namespace tarno {
namespace {

constexpr const char* kServerAttribute = "server";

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
  static std::unique_ptr<Callback> take(gpointer data) {
    return std::unique_ptr<Callback>(static_cast<Callback*>(data));
  }
};

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

}  // namespace

AuthKeyStore::AuthKeyStore(const std::string& application_id)
    : schema_(secret_schema_new(application_id.c_str(), SECRET_SCHEMA_NONE, kServerAttribute,
                                SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr)),
      cancellable_(g_cancellable_new()) {}

AuthKeyStore::~AuthKeyStore() { g_cancellable_cancel(cancellable_.get()); }

void AuthKeyStore::probe(std::function<void(const Availability&)> done) {
  with_service(
      [done = std::move(done)](SecretService*, const Availability& why_not) { done(why_not); });
}

void AuthKeyStore::with_service(std::function<void(SecretService*, const Availability&)> then) {
  if (availability_) {
    then(service_.get(), *availability_);
    return;
  }
  waiting_.push_back(std::move(then));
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
    self->service_.reset(service);
    self->availability_ = Availability{};
  } else {
    self->availability_ = Availability{unavailable_text(error)};
  }
  auto waiting = std::move(self->waiting_);
  for (auto& then : waiting) then(self->service_.get(), *self->availability_);
}

void AuthKeyStore::store(const std::string& server, const std::string& key,
                         std::function<void(Result<void>)> done) {
  with_service([this, server, key, done = std::move(done)](SecretService* service,
                                                           const Availability& why_not) mutable {
    if (!service) return done(Error{*why_not});
    std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_value_new(key.c_str(), static_cast<gssize>(key.size()), "text/plain"));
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

void AuthKeyStore::lookup(const std::string& server,
                          std::function<void(Result<std::optional<std::string>>)> done) {
  using Found = Result<std::optional<std::string>>;
  with_service([this, server, done = std::move(done)](SecretService* service,
                                                      const Availability& why_not) mutable {
    if (!service) return done(Error{*why_not});
    secret_service_lookup(
        service, schema_.get(), attributes_for(&server).get(), cancellable_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto callback = Callback<Found>::take(data);
          GError* raw = nullptr;
          std::unique_ptr<SecretValue, SecretValueUnref> value(
              secret_service_lookup_finish(SECRET_SERVICE(source), result, &raw));
          g_autoptr(GError) error = raw;
          if (error && cancelled(error)) return;
          if (error) return callback->done(Error{failure_text("Cannot read the auth key", error)});
          if (!value) return callback->done(std::optional<std::string>());
          gsize length = 0;
          const gchar* secret = secret_value_get(value.get(), &length);
          callback->done(std::optional<std::string>(std::string(secret, length)));
        },
        Callback<Found>::hold(std::move(done)));
  });
}

void AuthKeyStore::clear_all(std::function<void(Result<void>)> done) {
  with_service(
      [this, done = std::move(done)](SecretService* service, const Availability& why_not) mutable {
        if (!service) return done(Error{*why_not});
        secret_service_clear(
            service, schema_.get(), attributes_for(nullptr).get(), cancellable_.get(),
            [](GObject* source, GAsyncResult* result, gpointer data) {
              auto callback = Callback<Result<void>>::take(data);
              GError* raw = nullptr;
              secret_service_clear_finish(SECRET_SERVICE(source), result, &raw);
              g_autoptr(GError) error = raw;
              if (error && cancelled(error)) return;
              if (error)
                return callback->done(Error{failure_text("Cannot remove the auth key", error)});
              callback->done({});
            },
            Callback<Result<void>>::hold(std::move(done)));
      });
}

}  // namespace tarno
