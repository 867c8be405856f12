/*
 * Shows the tray icon through a StatusNotifierItem or a GtkStatusIcon and turns input from both
 * into the same TrayEvents. The SniItem's hosted_changed callback drives the switch: hosted hides
 * the status icon, not hosted creates or shows it. Both routes share one State, which keeps the
 * latest picture and tooltip so that a status icon created late starts up to date. Once remove()
 * has run, no more events are emitted.
 */
#include "tray.h"

#include <gtk/gtk.h>

#include <string>

#include "pixbuf.h"
#include "sni_item.h"

// GtkStatusIcon is deprecated in GTK 3 but remains the way to reach XEmbed
// system trays (XFCE, MATE, LXDE, trayer ...) where no StatusNotifier host runs.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace korvel::ui::gtk {

struct Tray::State {
  EventSink sink;
  AppConfig config;
  GtkWidget* menu = nullptr;
  std::unique_ptr<SniItem> sni;
  GtkStatusIcon* status_icon = nullptr;
  // Only a view: the bytes must stay valid while create_status_icon() may still decode them.
  std::span<const unsigned char> icon_png;  // the state's picture, once one was set
  std::string tooltip;
  bool removed = false;

  void emit(TrayEventKind kind, std::string menu_id = {}) {
    if (!removed && sink) sink(TrayEvent{kind, std::move(menu_id)});
  }

  void build_menu() {
    menu = gtk_menu_new();
    // The menu has no parent to own it, so State takes the floating reference and remove() gives
    // it back.
    g_object_ref_sink(menu);
    for (const auto& entry : config.tray_menu) {
      GtkWidget* item = gtk_menu_item_new_with_label(entry.title.c_str());
      g_object_set_data_full(G_OBJECT(item), "korvel-menu-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer data) {
                         const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(activated), "korvel-menu-id"));
                         static_cast<State*>(data)->emit(TrayEventKind::menu_item, id ? id : "");
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
  }

  void popup_menu(GtkStatusIcon* icon, guint button, guint32 time) {
    if (icon) {
      gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
    } else {
      // A request over D-Bus brings no status icon or GDK button event, so the menu gets no
      // position function and GTK places it at the pointer.
      gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, nullptr, nullptr, 0, gtk_get_current_event_time());
    }
  }

  void show_status_icon(bool visible) {
    if (removed) return;
    // The icon is created on first need and afterwards only hidden or shown. Asking to hide it
    // before that creates nothing.
    if (visible && !status_icon) create_status_icon();
    if (status_icon) gtk_status_icon_set_visible(status_icon, visible);
  }

  void create_status_icon() {
    GdkPixbuf* pixbuf = pixbuf_from_png(icon_png.empty() ? config.tray_icon_png : icon_png);
    // The themed fallback keeps the tray reachable when the picture cannot be decoded.
    status_icon = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new_from_icon_name("application-x-executable");
    if (pixbuf) g_object_unref(pixbuf);
    gtk_status_icon_set_title(status_icon, config.product_name.c_str());
    gtk_status_icon_set_name(status_icon, config.identifier.c_str());
    gtk_status_icon_set_tooltip_text(status_icon, tooltip.empty() ? config.tray_tooltip.c_str() : tooltip.c_str());
    g_signal_connect(status_icon, "button-press-event",
                     G_CALLBACK(+[](GtkStatusIcon* icon, GdkEventButton* event, gpointer data) -> gboolean {
                       auto* self = static_cast<State*>(data);
                       // GDK sends a normal press for each click before the 2BUTTON event, so a
                       // double click emits left_click, left_click, double_click.
                       if (event->button == GDK_BUTTON_PRIMARY && event->type == GDK_BUTTON_PRESS) {
                         self->emit(TrayEventKind::left_click);
                       } else if (event->button == GDK_BUTTON_PRIMARY && event->type == GDK_2BUTTON_PRESS) {
                         self->emit(TrayEventKind::double_click);
                       } else if (event->button == GDK_BUTTON_SECONDARY && event->type == GDK_BUTTON_PRESS) {
                         self->emit(TrayEventKind::right_click);
                         self->popup_menu(icon, event->button, event->time);
                       }
                       return TRUE;
                     }),
                     this);
  }
};

Tray::Tray(const AppConfig& config, EventSink sink) : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
  state_->config = config;
  // Built before the SniItem starts, because its context_menu callback pops this menu up.
  state_->build_menu();
  // The callbacks capture this raw pointer; remove() destroys the SniItem while State is still
  // alive.
  State* state = state_.get();
  state_->sni = SniItem::start(
      config, SniItem::Callbacks{
                  .activate = [state] { state->emit(TrayEventKind::left_click); },
                  .context_menu =
                      [state] {
                        state->emit(TrayEventKind::right_click);
                        state->popup_menu(nullptr, 0, 0);
                      },
                  .menu_item = [state](const std::string& id) { state->emit(TrayEventKind::menu_item, id); },
                  .hosted_changed = [state](bool hosted) { state->show_status_icon(!hosted); },
              });
  // Without a session bus the StatusNotifier route is closed: go straight to XEmbed.
  if (!state_->sni) state_->show_status_icon(true);
}

Tray::~Tray() { remove(); }

void Tray::set_status(const TrayStatus& status) {
  if (!state_ || state_->removed) return;
  // Kept even while no status icon exists, for create_status_icon() to use later.
  if (!status.icon_png.empty()) state_->icon_png = status.icon_png;
  state_->tooltip = status.tooltip;
  if (state_->sni) state_->sni->set_status(status.icon_png, status.tooltip);
  if (state_->status_icon) {
    if (!status.icon_png.empty()) {
      if (GdkPixbuf* pixbuf = pixbuf_from_png(status.icon_png)) {
        gtk_status_icon_set_from_pixbuf(state_->status_icon, pixbuf);
        g_object_unref(pixbuf);
      }
    }
    gtk_status_icon_set_tooltip_text(state_->status_icon, status.tooltip.c_str());
  }
}

void Tray::remove() {
  if (!state_ || state_->removed) return;
  // Set first, so that callbacks arriving during the teardown can neither emit events nor bring
  // the status icon back.
  state_->removed = true;
  state_->sni.reset();
  if (state_->status_icon) {
    gtk_status_icon_set_visible(state_->status_icon, FALSE);
    g_object_unref(state_->status_icon);
    state_->status_icon = nullptr;
  }
  if (state_->menu) {
    // Destroying makes GTK drop its own references; the unref then releases the one taken in
    // build_menu().
    gtk_widget_destroy(state_->menu);
    g_object_unref(state_->menu);
    state_->menu = nullptr;
  }
  // Sends the queued hide request to the display now, as the process may exit before the main loop
  // runs again.
  gdk_display_flush(gdk_display_get_default());
}

}  // namespace korvel::ui::gtk
