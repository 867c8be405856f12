/*
 * Sends notifications over D-Bus and maps a later click back to the target it was shown for.
 * show() calls Notify asynchronously; the reply carries the id the service assigned, and that id
 * becomes the key in a shared map of targets. ActionInvoked signals look the id up there and
 * NotificationClosed signals drop it. The D-Bus callbacks hold a raw Impl pointer, so teardown
 * cancels pending calls and unsubscribes.
 */
#include "notifier.h"

#include <gio/gio.h>

#include <map>

namespace korvel::ui::gtk {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kOpenAction = "default";
constexpr const char* kOpenLabel = "打开";

}  // namespace

struct Notifier::Impl {
  Callbacks callbacks;
  std::string app_name;
  std::string desktop_entry;
  GDBusConnection* connection = nullptr;
  GCancellable* cancellable = nullptr;
  guint action_subscription = 0;
  guint closed_subscription = 0;
  // For example, a notification with target "chat-7" that gets id 12 is stored as 12 → "chat-7"
  // until NotificationClosed arrives for 12.
  std::map<guint32, std::string> targets;  // shown notification id → target
  bool unavailable_reported = false;

  ~Impl() {
    // Pending Notify calls now finish with a cancelled error, which their completion checks before
    // it touches this object.
    g_cancellable_cancel(cancellable);
    if (action_subscription) g_dbus_connection_signal_unsubscribe(connection, action_subscription);
    if (closed_subscription) g_dbus_connection_signal_unsubscribe(connection, closed_subscription);
    if (connection) g_object_unref(connection);
    g_object_unref(cancellable);
  }

  void report_unavailable(const std::string& reason) {
    if (unavailable_reported) return;
    // Set before the callback runs, so a callback that leads back here is not called twice.
    unavailable_reported = true;
    if (callbacks.unavailable) callbacks.unavailable(reason);
  }

  void on_action(GVariant* parameters) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    const auto it = targets.find(id);
    if (it == targets.end()) return;  // another program's notification
    // A copy, because the map entry could be erased while the callback runs.
    const std::string target = it->second;
    if (callbacks.activated) callbacks.activated(target);
  }

  void on_closed(GVariant* parameters) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    // Ids of other programs' notifications are not in the map, and erasing them does nothing.
    targets.erase(id);
  }
};

Notifier::Notifier(const AppConfig& config, Callbacks callbacks) : impl_(std::make_unique<Impl>()) {
  impl_->callbacks = std::move(callbacks);
  impl_->app_name = config.product_name;
  impl_->desktop_entry = config.identifier;
  // Created before the early return below, since ~Impl unrefs it unconditionally.
  impl_->cancellable = g_cancellable_new();
  GError* error = nullptr;
  impl_->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!impl_->connection) {
    // This calls the callback from inside the constructor; later show() calls then drop their
    // notifications silently.
    impl_->report_unavailable(std::string("no session bus: ") + (error ? error->message : "unknown"));
    if (error) g_error_free(error);
    return;
  }
  // GDBus delivers these signals on the main context that is the thread default here, so construct
  // the notifier on the main loop thread.
  impl_->action_subscription = g_dbus_connection_signal_subscribe(
      impl_->connection, nullptr, kInterface, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) { static_cast<Impl*>(data)->on_action(parameters); },
      impl_.get(), nullptr);
  impl_->closed_subscription = g_dbus_connection_signal_subscribe(
      impl_->connection, nullptr, kInterface, "NotificationClosed", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) { static_cast<Impl*>(data)->on_closed(parameters); },
      impl_.get(), nullptr);
}

Notifier::~Notifier() = default;

void Notifier::show(const Notification& notification) {
  if (!impl_->connection) {
    impl_->report_unavailable("no session bus");
    return;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The action list is flat, with each key followed by its label.
  g_variant_builder_add(&actions, "s", kOpenAction);
  g_variant_builder_add(&actions, "s", kOpenLabel);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(impl_->desktop_entry.c_str()));
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("im.received"));

  struct Pending {
    Impl* impl;
    std::string target;
  };
  // Owned by the completion callback, which also runs after a cancellation, so it is freed on each
  // path.
  auto* pending = new Pending{impl_.get(), notification.target};
  g_dbus_connection_call(
      impl_->connection, kService, kPath, kInterface, "Notify",
      g_variant_new("(susssasa{sv}i)", impl_->app_name.c_str(), 0u, "", notification.title.c_str(),
                    notification.body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, impl_->cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // After a cancellation pending->impl may dangle, so this test has to come before any use
        // of it.
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;  // the notifier is gone
        }
        if (!reply) {
          pending->impl->report_unavailable(std::string("notification service: ") +
                                            (error ? error->message : "no answer"));
          if (error) g_error_free(error);
          return;
        }
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        pending->impl->targets[id] = pending->target;
      },
      pending);
}

}  // namespace korvel::ui::gtk
