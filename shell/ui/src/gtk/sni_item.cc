/*
 * Exports a tray item and its menu on the session bus and registers it with the StatusNotifier
 * watcher. start() publishes the object and menu, then claims a bus name and watches for the
 * watcher; registration goes out once both names are present. Hosts then read the item through
 * property() and send clicks through method(), which forwards them to the callbacks.
 * hosted_changed tells the owner whether the registration succeeded or was lost. The D-Bus and
 * menu callbacks share one heap-allocated Impl by raw pointer.
 */
#include "sni_item.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include "pixbuf.h"

namespace korvel::ui::gtk {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// The Menu property and the dbusmenu server both use this path, so the host finds the menu where
// the item says it is.
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// The types declared here must match the variants property() returns, and a readable property
// added here needs a branch there. start() registers the first interface of this node.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// One icon as the StatusNotifierItem protocol wants it: ARGB32 in network byte order.
GVariant* pixmap_variant(GdkPixbuf* pixbuf) {
  // A null pixbuf gives an empty array, meaning that there is no such picture.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (pixbuf) {
    // Both branches yield an owned reference with four bytes per pixel, so the loop can assume
    // RGBA and the single unref below fits either case.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf)
                                                       : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    const int width = gdk_pixbuf_get_width(rgba);
    const int height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    std::string argb(static_cast<std::size_t>(width) * height * 4, '\0');
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Source rows lie stride bytes apart and may be padded, while the output is packed. With a
        // width of 22, pixel x=2, y=1 is written at byte (22 + 2) * 4 = 96.
        const guchar* p = pixels + y * stride + x * 4;
        char* q = argb.data() + (static_cast<std::size_t>(y) * width + x) * 4;
        // Alpha moves to the front: the RGBA bytes 11 22 33 FF become FF 11 22 33.
        q[0] = static_cast<char>(p[3]);
        q[1] = static_cast<char>(p[0]);
        q[2] = static_cast<char>(p[1]);
        q[3] = static_cast<char>(p[2]);
      }
    }
    // The variant copies the buffer, and the builder takes over its floating reference, so neither
    // needs freeing here.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", width, height, bytes);
    g_object_unref(rgba);
  }
  return g_variant_builder_end(&builder);
}

}  // namespace

// State behind the D-Bus callbacks, which hold its raw address. Moving the owning unique_ptr into
// SniItem does not change that address, so the object must stay on the heap.
struct SniItem::Impl {
  Callbacks callbacks;
  std::string id;
  std::string title;
  std::string tooltip;
  std::string bus_name;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  GCancellable* cancellable = nullptr;
  // Owned reference; null when the configured picture could not be decoded, in which case
  // IconPixmap is empty.
  GdkPixbuf* icon = nullptr;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  guint object_id = 0;
  guint own_id = 0;
  guint watch_id = 0;
  // The bus name callbacks set this flag and the next one in either order; registration needs
  // both.
  bool name_owned = false;
  bool watcher_present = false;

  ~Impl() {
    // Cancelling makes a pending registration finish with a cancelled error, and its completion
    // then leaves this object alone. The bus handles below go before the connection they belong
    // to.
    g_cancellable_cancel(cancellable);
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (own_id) g_bus_unown_name(own_id);
    if (object_id) g_dbus_connection_unregister_object(connection, object_id);
    if (menu_server) g_object_unref(menu_server);
    if (menu_root) g_object_unref(menu_root);
    if (connection) {
      // The process may end right after this; make sure the bus hears it.
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (node) g_dbus_node_info_unref(node);
    if (icon) g_object_unref(icon);
    g_object_unref(cancellable);
  }

  void register_with_watcher() {
    // Both name callbacks call this, and whichever comes second gets past the test. When the
    // watcher restarts, name_owned is still true, so its reappearance alone registers the item
    // again.
    if (!name_owned || !watcher_present) return;
    g_dbus_connection_call(
        connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) g_variant_unref(reply);
          // The error is examined before it is freed, and `data` is used only once cancellation is
          // ruled out, because the Impl may already be destroyed.
          const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          const bool ok = error == nullptr;
          if (error) g_error_free(error);
          if (cancelled) return;  // the item is gone
          auto* self = static_cast<Impl*>(data);
          // Any other error reports false, so a watcher that refuses the item has the same effect
          // as having none.
          if (self->callbacks.hosted_changed) self->callbacks.hosted_changed(ok);
        },
        this);
  }

  // Answers a host's property read with a new variant. Null means an unknown name, which the
  // getter in start() turns into a D-Bus error.
  GVariant* property(const char* name) {
    const std::string_view n(name);
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(id.c_str());
    if (n == "Title") return g_variant_new_string(title.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconPixmap") return pixmap_variant(icon);
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return pixmap_variant(nullptr);
    // With the names empty, IconPixmap is the only picture offered.
    if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (n == "ToolTip") {
      // The text goes in the tooltip's title field, with the item title standing in while no
      // tooltip is set; icon and description stay empty.
      return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant(nullptr), tooltip.empty() ? title.c_str() : tooltip.c_str(),
                           "");
    }
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  void method(const char* name, GDBusMethodInvocation* invocation) {
    const std::string_view n(name);
    // The reply goes out first, so the host does not wait for the callback. Unhandled methods get
    // one too, and null fits because none of the methods has output arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (n == "Activate") {
      if (callbacks.activate) callbacks.activate();
    } else if (n == "ContextMenu") {
      if (callbacks.context_menu) callbacks.context_menu();
    }
    // SecondaryActivate (middle click) and Scroll have no meaning for this item.
  }
};

SniItem::SniItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SniItem::~SniItem() = default;

void SniItem::set_status(std::span<const unsigned char> icon_png, const std::string& tooltip) {
  if (!icon_png.empty()) {
    // Bytes that cannot be decoded leave the old icon in place and send no signal.
    if (GdkPixbuf* icon = pixbuf_from_png(icon_png)) {
      if (impl_->icon) g_object_unref(impl_->icon);
      impl_->icon = icon;
      // The signal carries no picture; a host reads IconPixmap again, so the new icon has to be
      // stored before this.
      g_dbus_connection_emit_signal(impl_->connection, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewIcon",
                                    nullptr, nullptr);
    }
  }
  if (tooltip != impl_->tooltip) {
    impl_->tooltip = tooltip;
    g_dbus_connection_emit_signal(impl_->connection, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewToolTip",
                                  nullptr, nullptr);
  }
}

// Also returns null when the object cannot be exported, for instance while another item in this
// process occupies the same path on the shared session connection.
std::unique_ptr<SniItem> SniItem::start(const AppConfig& config, Callbacks callbacks) {
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!connection) return nullptr;

  auto impl = std::make_unique<Impl>();
  impl->callbacks = std::move(callbacks);
  // The Impl takes over the reference from g_bus_get_sync, and ~Impl releases it on the failure
  // path as well.
  impl->connection = connection;
  // Must exist before the early return below, since ~Impl unrefs it unconditionally.
  impl->cancellable = g_cancellable_new();
  impl->id = config.identifier;
  impl->title = config.tray_tooltip.empty() ? config.product_name : config.tray_tooltip;
  impl->icon = pixbuf_from_png(config.tray_icon_png);
  static int counter = 0;
  // The process id and a counter keep names apart: process 4321 gets
  // org.kde.StatusNotifierItem-4321-1, then org.kde.StatusNotifierItem-4321-2.
  impl->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);

  impl->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
         GDBusMethodInvocation* invocation, gpointer data) { static_cast<Impl*>(data)->method(method, invocation); },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
         gpointer data) -> GVariant* {
        GVariant* value = static_cast<Impl*>(data)->property(name);
        if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return value;
      },
      nullptr,
      {}};
  impl->object_id = g_dbus_connection_register_object(connection, kItemPath, impl->node->interfaces[0], &vtable,
                                                      impl.get(), nullptr, nullptr);
  if (impl->object_id == 0) return nullptr;

  impl->menu_server = dbusmenu_server_new(kMenuPath);
  impl->menu_root = dbusmenu_menuitem_new();
  for (const auto& entry : config.tray_menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.title.c_str());
    // The item carries its own copy of the id, freed with it, so the handler does not depend on
    // `config` outliving start().
    g_object_set_data_full(G_OBJECT(item), "korvel-menu-id", g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(+[](DbusmenuMenuitem* activated, guint, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       const auto* menu_id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(activated), "korvel-menu-id"));
                       if (self->callbacks.menu_item && menu_id) self->callbacks.menu_item(menu_id);
                     }),
                     impl.get());
    dbusmenu_menuitem_child_append(impl->menu_root, item);
    // The root holds its own reference after the append.
    g_object_unref(item);
  }
  dbusmenu_server_set_root(impl->menu_server, impl->menu_root);

  // The object and menu are exported before the name is requested, so a host that follows the name
  // finds them ready.
  impl->own_id = g_bus_own_name_on_connection(
      connection, impl->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->name_owned = true;
        self->register_with_watcher();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->name_owned = false;
        if (self->callbacks.hosted_changed) self->callbacks.hosted_changed(false);
      },
      impl.get(), nullptr);
  // GLib also reports the initial state: with no watcher on the bus, the vanished handler runs
  // once and the owner gets a first hosted_changed(false).
  impl->watch_id = g_bus_watch_name_on_connection(
      connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->watcher_present = true;
        self->register_with_watcher();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->watcher_present = false;
        if (self->callbacks.hosted_changed) self->callbacks.hosted_changed(false);
      },
      impl.get(), nullptr);

  return std::unique_ptr<SniItem>(new SniItem(std::move(impl)));
}

}  // namespace korvel::ui::gtk
