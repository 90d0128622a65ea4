#include "accounts/KeychainHelper.h"

#include "accounts/KeychainError.h"

#include <libsecret/secret.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace vt {

KeychainProtocol::~KeychainProtocol() = default;

namespace {

const SecretSchema* schema() {
    static const SecretSchema kSchema = {
        KeychainHelper::kSchemaName,
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &kSchema;
}

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashTableUnref {
    void operator()(GHashTable* p) const { g_hash_table_unref(p); }
};
struct SecretValueUnref {
    void operator()(SecretValue* p) const { secret_value_unref(p); }
};
struct ItemListFree {
    void operator()(GList* p) const { g_list_free_full(p, g_object_unref); }
};

// A GError that is freed on scope exit.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() { g_clear_error(&error); }
    GError** out() { return &error; }
    std::int32_t code() const { return error ? error->code : 0; }
    std::string message() const { return error && error->message ? error->message : ""; }
};

// A GCancellable that a stop request cancels.
class StopCancellable {
public:
    explicit StopCancellable(std::stop_token stop)
        : cancellable_(g_cancellable_new()),
          callback_(std::move(stop), [c = cancellable_.get()] { g_cancellable_cancel(c); }) {}
    GCancellable* get() const { return cancellable_.get(); }

private:
    std::unique_ptr<GCancellable, GObjectUnref> cancellable_;
    std::stop_callback<std::function<void()>> callback_;
};

// The service for one call. libsecret keeps a process-wide proxy; it is dropped after each call
// (see ~ServiceLease) because a proxy that outlived a restart of the keyring daemon fails every
// later call.
class ServiceLease {
public:
    ServiceLease(GCancellable* cancellable, GErrorHolder& error) {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, error.out());
        if (!bus) return;
        // The bus connection is process-wide; losing the bus must fail calls, not end the process.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);
        service_.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, error.out()));
    }
    ~ServiceLease() {
        service_.reset();
        secret_service_disconnect();
    }
    SecretService* get() const { return service_.get(); }

private:
    std::unique_ptr<SecretService, GObjectUnref> service_;
};

std::unique_ptr<GHashTable, HashTableUnref> attributesFor(std::string_view service, std::string_view account) {
    std::string s(service), a(account);
    return std::unique_ptr<GHashTable, HashTableUnref>(
        secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr));
}

std::unique_ptr<GList, ItemListFree> search(SecretService* service, std::string_view serviceName,
                                            std::string_view account, int flags, GCancellable* cancellable,
                                            GErrorHolder& error) {
    auto attributes = attributesFor(serviceName, account);
    return std::unique_ptr<GList, ItemListFree>(secret_service_search_sync(
        service, schema(), attributes.get(), static_cast<SecretSearchFlags>(flags), cancellable, error.out()));
}

// Asks the Secret Service to unlock `item` (on a desktop the user answers a dialog meanwhile)
// and loads its secret; KeychainError::locked when no unlock may be asked for now or it was
// dismissed.
void unlockAndLoad(KeyringUnlockRequests& unlocks, SecretService* service, SecretItem* item, GCancellable* cancellable) {
    if (!unlocks.claim()) throw KeychainError::locked("an unlock was asked for before in this run");
    GList objects{item, nullptr, nullptr};
    GList* unlocked = nullptr;
    GErrorHolder error;
    secret_service_unlock_sync(service, &objects, cancellable, &unlocked, error.out());
    const bool done = unlocked != nullptr;
    g_list_free_full(unlocked, g_object_unref);
    if (error.error) throw KeychainError::loadFailed(error.code(), error.message());
    if (!done) throw KeychainError::locked("the unlock was dismissed");
    if (!secret_item_load_secret_sync(item, cancellable, error.out()))
        throw KeychainError::loadFailed(error.code(), error.message());
}

}  // namespace

void KeychainHelper::save(std::string_view data, std::string_view service, std::string_view account,
                          std::stop_token stop) {
    StopCancellable cancellable(std::move(stop));
    GErrorHolder error;
    ServiceLease lease(cancellable.get(), error);
    if (!lease.get()) throw KeychainError::saveFailed(error.code(), error.message());
    auto attributes = attributesFor(service, account);
    std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream"));
    std::string label = std::string(service) + " " + std::string(account);
    // CreateItem with "replace": the item with these attributes is updated in place, so a failed
    // save never removes the secret that was there.
    if (!secret_service_store_sync(lease.get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.get(), cancellable.get(), error.out()))
        throw KeychainError::saveFailed(error.code(), error.message());
}

std::string KeychainHelper::load(std::string_view service, std::string_view account, std::stop_token stop) {
    StopCancellable cancellable(std::move(stop));
    GErrorHolder error;
    ServiceLease lease(cancellable.get(), error);
    if (!lease.get()) throw KeychainError::loadFailed(error.code(), error.message());
    // A plain lookup reports a locked item as missing; the search tells the two apart. It asks for
    // no unlock: that is the unlock requests' to allow.
    auto items = search(lease.get(), service, account, SECRET_SEARCH_LOAD_SECRETS, cancellable.get(), error);
    if (error.error) throw KeychainError::loadFailed(error.code(), error.message());
    if (!items) throw KeychainError::itemNotFound();
    auto* item = SECRET_ITEM(items->data);
    if (secret_item_get_locked(item)) unlockAndLoad(*unlocks_, lease.get(), item, cancellable.get());
    std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(item));
    if (!value) throw KeychainError::loadFailed(0, "the item has no secret");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
}

void KeychainHelper::remove(std::string_view service, std::string_view account, std::stop_token stop) {
    StopCancellable cancellable(std::move(stop));
    GErrorHolder error;
    ServiceLease lease(cancellable.get(), error);
    if (!lease.get()) throw KeychainError::deleteFailed(error.code(), error.message());
    auto items = search(lease.get(), service, account, SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK, cancellable.get(),
                        error);
    if (error.error) throw KeychainError::deleteFailed(error.code(), error.message());
    for (GList* l = items.get(); l; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        // A locked item cannot be deleted, and the clear call would skip it without a word.
        if (secret_item_get_locked(item))
            throw KeychainError::deleteFailed(SECRET_ERROR_IS_LOCKED, "the item is locked");
        if (!secret_item_delete_sync(item, cancellable.get(), error.out()))
            throw KeychainError::deleteFailed(error.code(), error.message());
    }
}

}  // namespace vt
