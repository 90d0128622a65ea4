/*
 * Follows the lock state of the default keyring collection on a dedicated thread. D-Bus signals
 * serve only as hints: a burst of them is folded into one idle callback, which reads the state
 * afresh and compares it with the last one. The callback given by the owner runs on a change to
 * unlocked, the first look included. The last state and the look count are shared with other
 * threads under a mutex, while the connection and subscriptions belong to the watch thread.
 * Destruction sets the stop flag, interrupts blocking calls and joins.
 */
#include "accounts/KeyringWatch.h"

#include "platform/Log.h"

#include <gio/gio.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vt {

namespace {

constexpr std::string_view kKeyringWatchTag = "Vellumtide";
constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
// A Secret Service that does not answer a property read within this is taken as absent.
constexpr int kCallTimeoutMilliseconds = 5000;

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

}  // namespace

struct KeyringWatch::Thread {
    explicit Thread(Unlocked unlocked) : unlocked(std::move(unlocked)) {}
    // Runs after ~KeyringWatch has joined the thread, so nothing is still using the context or the
    // cancellable.
    ~Thread() {
        g_object_unref(cancellable);
        g_main_context_unref(context);
    }

    void run();
    // Reads the default collection's Locked property and tells when it opened.
    void look();
    std::optional<bool> readLocked();
    Variant call(const char* path, const char* interface, const char* method, GVariant* parameters,
                 const GVariantType* replyType);
    void subscribe();
    void unsubscribe();

    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                         gpointer self);
    static gboolean onIdle(gpointer self);

    const Unlocked unlocked;
    GMainContext* const context = g_main_context_new();
    GCancellable* const cancellable = g_cancellable_new();
    // Set by the destroying thread and read by the watch thread, hence atomic.
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;  // guards the two below
    std::optional<bool> locked;
    int looks = 0;

    // The watch thread's own.
    GDBusConnection* bus = nullptr;
    std::vector<guint> subscriptions;
    // True while an idle look is queued; it needs no lock because onSignal and onIdle both run on
    // the watch thread.
    bool lookPending = false;

    std::thread thread;
};

void KeyringWatch::Thread::run() {
    // GDBus delivers signals to the context that is the thread default at the time of subscribing,
    // so this must come before subscribe(); otherwise the callbacks would go to a loop this thread
    // does not run.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    // A private connection, not the process's shared one, so it can be closed at the end without
    // cutting off other users of the bus.
    if (address)
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable, &error);
    g_free(address);
    if (!bus) {
        // A stop cancels the connection attempt as well, and that failure is not worth a log line.
        if (!stopping) logLine(kKeyringWatchTag, "Cannot watch the keyring, its unlock goes unheard: %@",
                               error && error->message ? error->message : "no session bus");
        g_clear_error(&error);
        g_main_context_pop_thread_default(context);
        return;
    }
    // Subscribing before the first look leaves no gap: a change during the read is queued as a
    // signal and leads to another look.
    subscribe();
    look();
    // A wake-up of the context is kept until it is polled, so a stop asked before the first
    // iteration is not missed.
    while (!stopping) g_main_context_iteration(context, TRUE);
    unsubscribe();
    // No cancellable is passed, because the thread's own is already being cancelled by the stop
    // and could abort the close.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    bus = nullptr;
    g_main_context_pop_thread_default(context);
}

void KeyringWatch::Thread::subscribe() {
    // Senders are not matched: whatever the signal, the property is read from the Secret Service
    // itself, so a signal from anyone else costs one read and nothing more.
    subscriptions.push_back(g_dbus_connection_signal_subscribe(
        bus, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, "org.freedesktop.Secret.Collection",
        G_DBUS_SIGNAL_FLAGS_NONE, &Thread::onSignal, this, nullptr));
    // CollectionChanged, CollectionCreated, CollectionDeleted.
    subscriptions.push_back(g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.Secret.Service", nullptr,
                                                               kSecretsPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                               &Thread::onSignal, this, nullptr));
    // A keyring daemon started or restarted.
    subscriptions.push_back(g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kSecretsName,
        G_DBUS_SIGNAL_FLAGS_NONE, &Thread::onSignal, this, nullptr));
}

void KeyringWatch::Thread::unsubscribe() {
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus, id);
    subscriptions.clear();
}

void KeyringWatch::Thread::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                    gpointer self) {
    // Locking or unlocking sends a burst of signals (each item's, the collection's): one look
    // after the burst.
    auto* thread = static_cast<Thread*>(self);
    // The first signal of a burst finds false and queues the look; the following ones find true
    // and return.
    if (std::exchange(thread->lookPending, true)) return;
    // An idle source has a lower priority than signal delivery, so signals already queued are
    // handled before the look.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, &Thread::onIdle, thread, nullptr);
    g_source_attach(idle, thread->context);
    // The context holds its own reference once the source is attached.
    g_source_unref(idle);
}

gboolean KeyringWatch::Thread::onIdle(gpointer self) {
    auto* thread = static_cast<Thread*>(self);
    // Without this reset onSignal would return early from then on and no further look would be
    // queued.
    thread->lookPending = false;
    if (!thread->stopping) thread->look();
    return G_SOURCE_REMOVE;
}

Variant KeyringWatch::Thread::call(const char* path, const char* interface, const char* method, GVariant* parameters,
                                   const GVariantType* replyType) {
    GError* error = nullptr;
    // No activation: a Secret Service that is not running is not started for a look.
    GVariant* reply = g_dbus_connection_call_sync(bus, kSecretsName, path, interface, method, parameters, replyType,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMilliseconds, cancellable,
                                                  &error);
    // The reason is dropped: a timeout, a cancellation, an absent service and a reply of the wrong
    // type all come back as null, which readLocked() reports as an unknown state.
    g_clear_error(&error);
    return Variant(reply);
}

std::optional<bool> KeyringWatch::Thread::readLocked() {
    Variant alias = call(kSecretsPath, "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
                         G_VARIANT_TYPE("(o)"));
    if (!alias) return std::nullopt;
    const gchar* path = nullptr;
    // "&o" borrows the string from `alias`, which therefore has to stay alive until the second
    // call has used `path`.
    g_variant_get(alias.get(), "(&o)", &path);
    // "/": no default collection.
    if (!path || std::string_view(path) == "/") return std::nullopt;
    Variant reply = call(path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"));
    if (!reply) return std::nullopt;
    GVariant* raw = nullptr;
    // Unpacking "v" hands over a new reference to the inner value, which `value` releases.
    g_variant_get(reply.get(), "(v)", &raw);
    Variant value(raw);
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return g_variant_get_boolean(value.get()) != FALSE;
}

void KeyringWatch::Thread::look() {
    // The D-Bus reads are done before the mutex is taken, so locked() and looks() do not wait for
    // a slow service.
    const std::optional<bool> now = readLocked();
    bool opened = false;
    {
        std::lock_guard lock(mutex);
        // An empty optional equals neither true nor false. So true to false and unknown to false
        // count as opened, while false to false and false to unknown do not; a daemon restart seen
        // as false, unknown, false reports again.
        opened = now == false && locked != false;
        locked = now;
        ++looks;
    }
    // Called after the mutex is released, so the callback may use locked() or looks() without
    // deadlocking.
    if (opened && !stopping) unlocked();
}

KeyringWatch::KeyringWatch(Unlocked unlocked) : thread_(std::make_unique<Thread>(std::move(unlocked))) {
    // Started only once the Thread object is complete; the raw pointer stays valid because the
    // destructor joins before freeing it.
    thread_->thread = std::thread([t = thread_.get()] { t->run(); });
}

// The flag is set first so that the thread sees it however it is woken: the cancel ends a blocking
// D-Bus call, the wakeup ends a waiting poll. The join also waits for a running callback, so the
// watch must not be destroyed from within that callback.
KeyringWatch::~KeyringWatch() {
    thread_->stopping = true;
    g_cancellable_cancel(thread_->cancellable);
    g_main_context_wakeup(thread_->context);
    thread_->thread.join();
}

std::optional<bool> KeyringWatch::locked() const {
    std::lock_guard lock(thread_->mutex);
    return thread_->locked;
}

int KeyringWatch::looks() const {
    std::lock_guard lock(thread_->mutex);
    return thread_->looks;
}

}  // namespace vt
