/*
 * Runs the desktop program on GTK's main loop. build() prepares the web context, window, tray and
 * notifier, then run() stays in gtk_main() until an exit is accepted. GtkWindowImpl wraps one web
 * view and passes GTK's signals to the shared close, script and bridge rules, while GtkAppImpl
 * keeps the window list and the handlers. Widgets belong to the main-loop thread: eval(),
 * destroy(), exit() and the tray and notification calls can post their work there, and atomic
 * flags carry window state to other threads.
 */
#include "korvel/ui/gtk_app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "asset_scheme.h"
#include "korvel/ui/backend_state.h"
#include "main_thread.h"
#include "notifier.h"
#include "pixbuf.h"
#include "tray.h"

namespace korvel::ui {
namespace {

// WebKit's compositing (accelerated drawing) costs the web process about
// twice the memory for these pages and, without a GPU (Xvfb, remote
// desktops), more CPU per repaint; the workbench has nothing that needs it.
// KORVEL_WEBKIT_COMPOSITING=on-demand or always brings it back.
WebKitHardwareAccelerationPolicy compositing_policy() {
  const char* chosen = g_getenv("KORVEL_WEBKIT_COMPOSITING");
  // An unset variable and an unknown value both end in NEVER, and the comparison is
  // case-sensitive.
  const std::string_view value = chosen ? chosen : "";
  if (value == "always") return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  if (value == "on-demand") return WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
  return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}


using gtk::on_main_loop_thread;
using gtk::post_to_main_loop;

// Must equal the detail after "::" in the signal name that create() connects, or messages would
// not reach on_bridge_message(). Page scripts find the handler under the same name in
// window.webkit.messageHandlers.
constexpr const char* kBridgeHandlerName = "varno";
class GtkAppImpl;

class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkAppImpl& app, std::string label) : app_(app), label_(std::move(label)) {}

  Status create(const AppConfig& config, WebKitWebContext* context, const std::string& bridge_script);

  std::string label() const override { return label_; }

  // Touches the widget on the calling thread without posting, so it belongs on the main-loop
  // thread. The same holds for unminimize(), set_focus() and hide().
  Status show() override {
    if (!window_) return fail("window is destroyed");
    gtk_widget_show(window_);
    return {};
  }
  Status unminimize() override {
    if (!window_) return fail("window is destroyed");
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  Status set_focus() override {
    if (!window_) return fail("window is destroyed");
    // The time of the event being handled lets the window manager judge the focus request. Outside
    // an event it is GDK_CURRENT_TIME.
    gtk_window_present_with_time(GTK_WINDOW(window_), gtk_get_current_event_time());
    return {};
  }
  Status hide() override {
    if (!window_) return fail("window is destroyed");
    gtk_widget_hide(window_);
    return {};
  }
  void destroy() override {
    if (!on_main_loop_thread()) {
      // The captured shared pointer keeps this object alive until the posted call has run.
      post_to_main_loop([self = shared_from_this()] { self->destroy(); });
      return;
    }
    // This emits "destroy", whose handler on_destroyed() clears window_, so a second destroy()
    // does nothing.
    if (window_) gtk_widget_destroy(window_);
  }

  // Success means that the script was handed over, not that it ran. The window can go before the
  // posted call runs; the weak pointer then finds nothing, or run_script() sees a null view, and
  // the script is dropped.
  Status eval(std::string script) override {
    if (!alive_.load()) return fail("window is destroyed");
    post_to_main_loop([weak = weak_from_this(), script = std::move(script)]() mutable {
      if (auto self = weak.lock()) self->run_script(std::move(script));
    });
    return {};
  }

  WebKitWebView* view() const { return view_; }
  // Shown, not minimised and the active window; kept up to date on the main
  // loop, read from any thread.
  bool attended() const { return attended_.load(); }

 private:
  // GTK still reports a minimised window as visible, so the iconified state is read from its
  // GdkWindow. That is null before the widget is realized, which counts as not iconified. Without
  // window_ the result is false.
  void update_attended() {
    const bool shown = window_ && gtk_widget_get_visible(window_);
    const bool active = window_ && gtk_window_is_active(GTK_WINDOW(window_));
    const GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
    const bool iconified =
        gdk && (gdk_window_get_state(const_cast<GdkWindow*>(gdk)) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    attended_.store(shown && active && !iconified);
  }

  void run_script(std::string script) {
    if (!view_) return;
    // admit() returns the script only once the page is ready. Until then it keeps the script for
    // on_load_changed() to run.
    if (auto now = scripts_.admit(std::move(script))) evaluate(*now);
  }

  void evaluate(const std::string& script) {
    // With no callback given, the script's result and any exception it throws are not reported
    // back.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void on_load_changed(WebKitLoadEvent event) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    // The first finished load releases the waiting scripts in the order they came. After later
    // loads page_loaded() returns an empty list, so nothing runs twice.
    for (const auto& script : scripts_.page_loaded()) evaluate(script);
  }

  void on_destroyed();
  void on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply);

  // A plain reference, so the application must outlive every use of the window.
  GtkAppImpl& app_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Atomic because eval() reads it on the caller's thread, while on_destroyed() clears it on the
  // main loop.
  std::atomic<bool> alive_{true};
  std::atomic<bool> attended_{false};
  PageScripts scripts_;
};

class GtkAppImpl final : public App {
 public:
  GtkAppImpl(AppConfig config, Handlers handlers)
      : config_(std::move(config)), handlers_(std::move(handlers)), bridge_token_(make_bridge_token()) {}

  ~GtkAppImpl() override = default;

  // The order matters: the display must be open before any widget is made, the bridge script must
  // exist before the window loads its page, and setup comes last so that it finds the window, tray
  // and notifier in place. The first failure is returned at once.
  Status build() {
    g_set_prgname(config_.identifier.c_str());
    g_set_application_name(config_.product_name.c_str());
    gdk_set_program_class(config_.identifier.c_str());  // WM_CLASS, matched by the .desktop entry
    if (!gtk_init_check(nullptr, nullptr)) {
      return fail("cannot open the display (DISPLAY=" + std::string(g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "") +
                  ")");
    }
    if (GdkPixbuf* icon = gtk::pixbuf_from_png(config_.window_icon_png)) {
      gtk_window_set_default_icon(icon);
      // GTK keeps its own reference to the default icon, so this one is released.
      g_object_unref(icon);
    }

    // The default context belongs to WebKit. The pointer is borrowed and must not be unreferenced
    // here.
    context_ = webkit_web_context_get_default();
    // The window shows local pages from the compiled-in assets and the panel
    // on loopback: a memory cache of pages and resources buys nothing there.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    gtk::register_asset_scheme(context_, config_.assets);
    bridge_script_ = bridge_script_with_token(bridge_token_);
    if (bridge_script_.empty()) return fail("the bridge script is not compiled in");

    auto window = std::make_shared<GtkWindowImpl>(*this, config_.window.label);
    // Listed before create() so that get_window() already knows the window while it is being
    // built. If create() fails, build_gtk_app() drops the whole application, list included.
    windows_.add(window);
    if (auto created = window->create(config_, context_, bridge_script_); !created) return created;

    tray_ = std::make_unique<gtk::Tray>(config_, [this](const TrayEvent& event) {
      if (handlers_.on_tray_event) handlers_.on_tray_event(*this, event);
    });
    notifier_ = std::make_unique<gtk::Notifier>(
        config_, gtk::Notifier::Callbacks{
                     .activated =
                         [this](const std::string& target) {
                           if (handlers_.on_notification) handlers_.on_notification(*this, target);
                         },
                     .unavailable =
                         [this](const std::string& reason) {
                           if (handlers_.on_notification_unavailable) handlers_.on_notification_unavailable(reason);
                         },
                 });

    if (handlers_.setup) handlers_.setup(*this);
    return {};
  }

  std::shared_ptr<Window> get_window(std::string_view label) override { return windows_.find(label); }

  void cleanup_before_exit() override {
    // From another thread this returns before the icon is removed.
    if (!on_main_loop_thread()) {
      post_to_main_loop([this] { cleanup_before_exit(); });
      return;
    }
    if (tray_) tray_->remove();
  }

  void set_tray_status(TrayStatus status) override {
    // The status moves into the closure, so the caller's thread shares no data with the main loop.
    post_to_main_loop([this, status = std::move(status)] {
      if (tray_) tray_->set_status(status);
    });
  }

  void show_notification(Notification notification) override {
    post_to_main_loop([this, notification = std::move(notification)] {
      if (notifier_) notifier_->show(notification);
    });
  }

  bool window_attended(std::string_view label) override {
    const auto window = windows_.find(label);
    // An unknown label counts as not attended. Otherwise this is the last value update_attended()
    // stored, so no widget is touched here.
    return window && window->attended();
  }

  void exit(int code) override {
    if (!on_main_loop_thread()) {
      post_to_main_loop([this, code] { exit(code); });
      return;
    }
    request_exit(code);
  }

  void exit_process(int code) override {
    // _exit() skips exit handlers and static destructors and does not flush the standard streams,
    // so buffered output would be lost without these calls.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
  }

  void run() override {
    gtk_main();
    // Reached once request_exit() has stopped the loop. finish() sends the exit event, removes the
    // tray icon and ends the process with the accepted code.
    exit_.finish(*this, handlers_);
  }

  const Handlers& handlers() const { return handlers_; }
  const std::string& bridge_token() const { return bridge_token_; }

  void on_window_destroyed(const std::string& label) {
    // The exit asked for here can still be vetoed by the run handler, and the loop then goes on
    // without this window.
    if (windows_.remove(label)) request_exit(0);
  }

 private:
  void request_exit(int code) {
    if (!exit_.request(*this, handlers_, code)) return;
    // Level 0 means gtk_main() has not been entered, so there is no loop yet for gtk_main_quit()
    // to stop.
    if (gtk_main_level() > 0) {
      gtk_main_quit();
    } else {
      // Asked before the loop runs (from the setup hook): end as soon as it starts.
      post_to_main_loop([] { gtk_main_quit(); });
    }
  }

  // Members are destroyed in reverse order, so the notifier and the tray, whose callbacks use
  // handlers_, go before it.
  AppConfig config_;
  Handlers handlers_;
  std::string bridge_token_;
  WebKitWebContext* context_ = nullptr;
  std::string bridge_script_;
  WindowList<GtkWindowImpl> windows_;
  std::unique_ptr<gtk::Tray> tray_;
  std::unique_ptr<gtk::Notifier> notifier_;
  ExitSequence exit_;
};

Status GtkWindowImpl::create(const AppConfig& config, WebKitWebContext* context, const std::string& bridge_script) {
  // Each window has its own content manager, so a bridge message names its window.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start, so the bridge is there before the page's own scripts run, and only
  // into the top frame, so embedded frames do not receive it. The null lists set no limit on
  // addresses; dispatch_command() decides which pages may call commands.
  WebKitUserScript* user_script =
      webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(content, "script-message-with-reply-received::varno",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     static_cast<GtkWindowImpl*>(data)->on_bridge_message(value, reply);
                     // TRUE tells WebKit that the message is handled. The answer may follow later
                     // through the reference on_bridge_message() takes.
                     return TRUE;
                   }),
                   this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName, nullptr)) {
    // No web view holds the manager yet, so this releases the last reference to it.
    g_object_unref(content);
    return fail("cannot register the bridge's message handler");
  }

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config.window.width, config.window.height);
  gtk_window_set_role(GTK_WINDOW(window_), label_.c_str());

  // Both properties can be set only during construction, so they are passed to g_object_new.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // Diagnostics for developers: the web inspector and page console output on standard output.
  const bool inspect = g_getenv("KORVEL_WEB_INSPECTOR") != nullptr;
  webkit_settings_set_enable_developer_extras(settings, inspect);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, inspect);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, compositing_policy());
  // The panel words its login page for the desktop window by this name.
  webkit_settings_set_user_agent_with_application_details(settings, "KorvelDesktop", config.version.c_str());
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     // The result is inverted for GTK: TRUE stops the signal and keeps the window,
                     // while FALSE lets the default handler destroy it.
                     return close_allowed(*self, self->app_.handlers()) ? FALSE : TRUE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<GtkWindowImpl*>(data)->on_destroyed();
                   }),
                   this);
  // window.close() from the page: destroy at once, without a close request.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     static_cast<GtkWindowImpl*>(data)->destroy();
                   }),
                   this);
  // The swapped connection passes this object first, so one callback fits all three signals
  // although their other arguments differ. FALSE lets a window-state-event go on to further
  // handlers.
  for (const char* signal : {"notify::is-active", "notify::visible", "window-state-event"}) {
    g_signal_connect_swapped(window_, signal, G_CALLBACK(+[](gpointer data) -> gboolean {
                               static_cast<GtkWindowImpl*>(data)->update_attended();
                               return FALSE;
                             }),
                             this);
  }
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     static_cast<GtkWindowImpl*>(data)->on_load_changed(event);
                   }),
                   this);

  const std::string first_page = std::string(kAssetOrigin) + "/" + config.window.first_page;
  // Loading starts after the signals are connected, so the finished load that releases the waiting
  // scripts cannot be missed.
  webkit_web_view_load_uri(view_, first_page.c_str());
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));  // keyboard goes to the page from the start
  g_object_unref(content);  // the web view holds it
  return {};
}

// The flags and pointers are cleared before any handler is told, so a handler that calls show() or
// eval() on this window gets an error instead of reaching a dead widget. The application is told
// last because it may start the exit.
void GtkWindowImpl::on_destroyed() {
  alive_.store(false);
  attended_.store(false);
  window_ = nullptr;
  view_ = nullptr;
  scripts_.window_gone();
  auto keep = shared_from_this();  // the app drops its reference below
  tell_destroyed(*this, app_.handlers());
  app_.on_window_destroyed(label_);
}

// Each path out settles the answer: early returns reject it, and otherwise it moves to
// dispatch_command(). A command may keep it and answer later, from another thread if need be.
void GtkWindowImpl::on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* js = jsc_value_get_context(value);
  // The reply and the JavaScript context must outlive this callback because a command can answer
  // after it returns. settle() gives both references back, and CommandReply calls its sink only
  // once.
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  CommandReply answer([reply, js](bool ok, std::string payload) {
    auto settle = [reply, js, ok, payload = std::move(payload)] {
      if (ok) {
        JSCValue* result = jsc_value_new_from_json(js, payload.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
      } else {
        webkit_script_message_reply_return_error_message(reply, payload.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    // The reply and the JavaScript values are used on the main-loop thread only, so an answer from
    // another thread is posted there.
    if (on_main_loop_thread()) {
      settle();
    } else {
      post_to_main_loop(std::move(settle));
    }
  });

  if (!jsc_value_is_string(value)) {
    answer.reject("bridge message is not text");
    return;
  }
  char* text = jsc_value_to_string(value);
  auto call = parse_bridge_message(text, app_.bridge_token());
  // The parsed call holds its own copies of the command name and arguments, so the text can go
  // now.
  g_free(text);
  if (!call) {
    answer.reject(call.error());
    return;
  }
  // The address is taken from the web view, not from the message, so a page cannot name another
  // one. A null address becomes "", in which split_uri() finds no colon, and dispatch_command()
  // rejects the call.
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  call->page_uri = uri ? uri : "";
  call->window_label = label_;
  dispatch_command(app_, app_.handlers().commands, std::move(*call), std::move(answer));
}

}  // namespace

std::expected<std::unique_ptr<App>, std::string> build_gtk_app(AppConfig config, Handlers handlers) {
  auto app = std::make_unique<GtkAppImpl>(std::move(config), std::move(handlers));
  // On failure the partly built application is destroyed on return, and the caller gets only the
  // text.
  if (auto built = app->build(); !built) return std::unexpected(built.error());
  return app;
}

// These functions ask the loaded library, so the answer can differ from the headers used to build
// the program.
std::string webkit_version_text() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace korvel::ui
