/*
 * Runs the application on real Win32 windows with WebView2 as the page view. One thread owns the
 * windows, the tray and the COM objects; work from other threads is queued by post(), which wakes
 * a hidden host window to run it. build() makes that host, then the main window and the tray icon,
 * and starts the web view, whose remaining steps arrive as callbacks on the message loop. Page
 * messages become commands, and their replies travel back as JSON. Destroying a window, or exit(),
 * leads to a quit message, after which the exit sequence is finished.
 */
#include "korvel/ui/win32_app.h"

#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "com_ptr.h"
#include "korvel/ui/backend_state.h"
#include "tray.h"
#include "wide_text.h"

namespace korvel::ui {
namespace {

using namespace webview2;
using win32::ComPtr;
using win32::make_callback;
using win32::narrow;
using win32::widen;

constexpr wchar_t kMainWindowClass[] = L"KorvelOperatorWindow";
constexpr wchar_t kHostWindowClass[] = L"KorvelOperatorHost";
// Queued work for the window thread; the tray icon's mouse events.
constexpr UINT kRunQueuedTasks = WM_APP + 1;
constexpr UINT kTrayCallback = WM_APP + 2;
// Resource id of the application icon in the program's resources.
constexpr WORD kAppIconResource = 1;

// Tries the program's resource, then the PNG, then the system's stock icon, so a missing or
// undecodable picture still gives the window and tray something to show.
HICON load_icon(std::span<const unsigned char> png, int size) {
  if (HICON icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconResource),
                                                 IMAGE_ICON, size, size, LR_DEFAULTCOLOR))) {
    return icon;
  }
  if (png.empty()) return LoadIconW(nullptr, IDI_APPLICATION);
  HICON icon = CreateIconFromResourceEx(const_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size()), TRUE,
                                        0x00030000, size, size, LR_DEFAULTCOLOR);
  return icon ? icon : LoadIconW(nullptr, IDI_APPLICATION);
}

std::wstring default_web_data_folder(const std::string& identifier) {
  PWSTR local = nullptr;
  std::wstring folder;
  // With the identifier "app.id" the folder ends in "\app.id\WebView2" under the user's local
  // application data. If that place cannot be found the result stays empty. CoTaskMemFree accepts
  // null, so the free below needs no check.
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local)) && local) {
    folder = std::wstring(local) + L"\\" + widen(identifier) + L"\\WebView2";
  }
  CoTaskMemFree(local);
  return folder;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns %XX into one byte: "a%20b" becomes "a b", since 2 * 16 + 0 is 32. A percent sign without
// two hex digits after it is copied as it stands, so "100%" and "%zz" come out unchanged. The
// result is bytes, so a UTF-8 character may arrive through several escapes.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

class Win32AppImpl;

// The object and its HWND have separate lives: hwnd_ is null before create() and again after
// WM_DESTROY, while shared_ptr holders may keep the object longer. Operations on the window
// therefore test hwnd_ first, and callbacks that complete the web view's start lock a weak
// pointer. Apart from destroy() and eval(), the operations act directly and belong on the window
// thread.
class Win32WindowImpl final : public Window, public std::enable_shared_from_this<Win32WindowImpl> {
 public:
  Win32WindowImpl(Win32AppImpl& app, std::string label) : app_(app), label_(std::move(label)) {}

  Status create(const AppConfig& config);
  void start_web_view(ICoreWebView2Environment* environment);

  std::string label() const override { return label_; }
  Status show() override {
    if (!hwnd_) return fail("window is destroyed");
    ShowWindow(hwnd_, SW_SHOW);
    return {};
  }
  Status unminimize() override {
    if (!hwnd_) return fail("window is destroyed");
    // SW_RESTORE would also shrink a maximized window to its normal size, so it is sent to a
    // minimized one alone.
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
    return {};
  }
  Status set_focus() override {
    if (!hwnd_) return fail("window is destroyed");
    SetForegroundWindow(hwnd_);
    if (controller_) controller_->MoveFocus(kMoveFocusProgrammatic);
    return {};
  }
  Status hide() override {
    if (!hwnd_) return fail("window is destroyed");
    ShowWindow(hwnd_, SW_HIDE);
    return {};
  }
  void destroy() override;
  Status eval(std::string script) override;

  HWND hwnd() const { return hwnd_; }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void fit_web_view();
  void run_script(const std::string& script);
  void on_destroyed();
  void on_navigation_completed();
  HRESULT serve_asset(ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void post_answer(const std::string& page, std::int64_t id, bool ok, const std::string& payload);

  Win32AppImpl& app_;
  std::string label_;
  HWND hwnd_ = nullptr;
  // Atomic because eval() may read it from another thread, where hwnd_ is off limits since the
  // window thread changes it.
  std::atomic<bool> alive_{true};
  std::string first_page_;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> web_view_;
  PageScripts scripts_;
};

// Construct it on the thread that will run the message loop: thread_id_ is taken in the
// constructor, and on_window_thread() compares with it from then on. cleanup_before_exit, exit,
// set_tray_status and show_notification can be called from another thread, as they queue their
// work.
class Win32AppImpl final : public Win32App {
 public:
  Win32AppImpl(AppConfig config, Handlers handlers, Win32Options options)
      : config_(std::move(config)),
        handlers_(std::move(handlers)),
        options_(std::move(options)),
        bridge_token_(make_bridge_token()),
        thread_id_(GetCurrentThreadId()) {}

  ~Win32AppImpl() override {
    // Windows still up go with the application, quietly: no handler runs
    // and no exit is requested any more.
    tearing_down_ = true;
    // DestroyWindow runs on_destroyed before it returns. With tearing_down_ already set, that
    // leaves windows_ unchanged while this loop walks through it.
    for (const auto& window : windows_.all()) {
      if (window->hwnd()) DestroyWindow(window->hwnd());
    }
    // The tray goes before the icons it shows and before host_, since removing the icon from the
    // shell names host_ as its owner.
    tray_.reset();
    for (const auto& [png, icon] : state_icons_) {
      if (icon) DestroyIcon(icon);
    }
    if (host_) DestroyWindow(host_);
  }

  bool tearing_down() const { return tearing_down_; }

  Status build();

  // App
  std::shared_ptr<Window> get_window(std::string_view label) override { return windows_.find(label); }
  void cleanup_before_exit() override {
    if (!on_window_thread()) {
      post([this] { cleanup_before_exit(); });
      return;
    }
    if (tray_) tray_->remove();
  }
  void exit(int code) override {
    if (!on_window_thread()) {
      post([this, code] { exit(code); });
      return;
    }
    request_exit(code);
  }
  void exit_process(int code) override {
    // std::_Exit runs no destructors or exit handlers and need not flush streams, so buffered
    // output could be lost without these two calls. If a replacement set by set_end_process
    // returns, this method returns too.
    std::fflush(stdout);
    std::fflush(stderr);
    if (options_end_process_) {
      options_end_process_(code);
      return;
    }
    std::_Exit(code);
  }
  void run() override {
    MSG message;
    // GetMessageW gives 0 for the quit message and -1 for an error; both end the loop, where a
    // test for non-zero would spin on -1.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    finish_event_loop();
  }

  // Win32App
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
          finish_event_loop();
          continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
      if (done()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return done();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      // Waits for input but at most 20 ms, because done() may depend on another thread that sends
      // no message: with 300 ms left it sleeps up to 20, with 7 left up to 7.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(left, 20)), QS_ALLINPUT);
    }
  }
  HWND window_handle(std::string_view label) const override {
    const auto window = windows_.find(label);
    return window ? window->hwnd() : nullptr;
  }
  HWND tray_window_handle() const override { return host_; }
  UINT tray_callback_message() const override { return kTrayCallback; }
  bool tray_icon_shown() const override { return tray_ && tray_->shown(); }
  bool tray_uses_version4() const override { return tray_ && tray_->version4(); }
  int tray_icon_adds() const override { return tray_ ? tray_->adds() : 0; }
  void set_tray_menu_chooser(std::function<UINT(HMENU)> chooser) override {
    if (tray_) tray_->set_menu_chooser(std::move(chooser));
  }
  std::wstring tray_tooltip() const override { return tray_ ? tray_->tooltip() : std::wstring(); }
  HICON tray_icon() const override { return tray_ ? tray_->icon() : nullptr; }
  std::vector<std::wstring> tray_balloon_titles() const override {
    return tray_ ? tray_->balloon_titles() : std::vector<std::wstring>{};
  }

  void set_tray_status(TrayStatus status) override {
    post([this, status = std::move(status)] {
      if (!tray_) return;
      HICON icon = nullptr;
      if (!status.icon_png.empty()) {
        // Keyed by the address of the picture's bytes, so the same compiled-in picture is decoded
        // once. A failed decode leaves null in the map, which is tried again next time, and a null
        // icon makes the tray keep its present one.
        auto& cached = state_icons_[status.icon_png.data()];
        if (!cached) {
          cached = CreateIconFromResourceEx(const_cast<BYTE*>(status.icon_png.data()),
                                            static_cast<DWORD>(status.icon_png.size()), TRUE, 0x00030000,
                                            GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                            LR_DEFAULTCOLOR);
        }
        icon = cached;
      }
      tray_->set_status(icon, widen(status.tooltip));
    });
  }

  void show_notification(Notification notification) override {
    post([this, notification = std::move(notification)] {
      if (tray_ && tray_->show_balloon(widen(notification.title), widen(notification.body), notification.target)) {
        return;
      }
      // The first failed balloon is reported and later ones are dropped silently. The flag is set
      // when a handler exists, and needs no lock because posted tasks run on the window thread.
      if (!notification_unavailable_reported_ && handlers_.on_notification_unavailable) {
        notification_unavailable_reported_ = true;
        handlers_.on_notification_unavailable("the notification area refused the balloon");
      }
    });
  }

  bool window_attended(std::string_view label) override {
    const HWND hwnd = window_handle(label);
    return hwnd && IsWindowVisible(hwnd) && !IsIconic(hwnd) && GetForegroundWindow() == hwnd;
  }

  // For the windows.
  bool on_window_thread() const { return GetCurrentThreadId() == thread_id_; }
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(tasks_mutex_);
      tasks_.push_back(std::move(task));
    }
    PostMessageW(host_, kRunQueuedTasks, 0, 0);
  }
  const Handlers& handlers() const { return handlers_; }
  const AppConfig& config() const { return config_; }
  const std::string& bridge_token() const { return bridge_token_; }
  const std::string& bridge_script() const { return bridge_script_; }
  bool inspector_enabled() const { return inspector_; }
  HICON window_icon(bool small) const { return small ? small_icon_ : large_icon_; }

  void on_window_destroyed(const std::string& label) {
    if (windows_.remove(label)) request_exit(0);
  }

  void web_view_failed(const std::string& error) {
    std::fprintf(stderr, "%s\n", error.c_str());
    if (options_.on_web_view_failed) options_.on_web_view_failed(*this, error);
  }

  void set_end_process(std::function<void(int)> end) { options_end_process_ = std::move(end); }

 private:
  static LRESULT CALLBACK host_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle_host(UINT message, WPARAM wparam, LPARAM lparam);
  void run_tasks() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(tasks_mutex_);
      // The queue is emptied in one swap so that tasks run without the mutex and may call post()
      // themselves. What they add waits for its own message and the next round. If three tasks
      // were queued before the first message arrived, the first round runs all three in order and
      // the other two messages find nothing.
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }
  void request_exit(int code) {
    // PostQuitMessage marks the queue of the calling thread, so this has to run on the window
    // thread: exit() queues itself to get there, and on_window_destroyed is reached from
    // WM_DESTROY. When request() returns false, no quit message is sent and the loop goes on.
    if (exit_.request(*this, handlers_, code)) PostQuitMessage(code);
  }
  void finish_event_loop() { exit_.finish(*this, handlers_); }

  AppConfig config_;
  Handlers handlers_;
  Win32Options options_;
  std::function<void(int)> options_end_process_;
  std::string bridge_token_;
  std::string bridge_script_;
  DWORD thread_id_;
  HWND host_ = nullptr;
  HICON large_icon_ = nullptr;
  HICON small_icon_ = nullptr;
  bool inspector_ = false;
  std::unique_ptr<win32::Tray> tray_;
  WindowList<Win32WindowImpl> windows_;
  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  std::map<const unsigned char*, HICON> state_icons_;  // one icon per compiled-in picture
  bool notification_unavailable_reported_ = false;
  ExitSequence exit_;
  bool tearing_down_ = false;
};

// --- the application ---

Status Win32AppImpl::build() {
  // WebView2 runs in a single-threaded apartment on the window thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com) && com != RPC_E_CHANGED_MODE) return fail(win32::hresult_text(com, "cannot initialise COM"));

  // Asks for the needed size, which counts the terminator, and ignores the value:
  // KORVEL_WEB_INSPECTOR=0 gives 2 and turns the inspector on just as 1 does.
  inspector_ = GetEnvironmentVariableW(L"KORVEL_WEB_INSPECTOR", nullptr, 0) > 0;
  bridge_script_ = bridge_script_with_token(bridge_token_);
  if (bridge_script_.empty()) return fail("the bridge script is not compiled in");

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  large_icon_ = load_icon(config_.window_icon_png, GetSystemMetrics(SM_CXICON));
  small_icon_ = load_icon(config_.tray_icon_png, GetSystemMetrics(SM_CXSMICON));

  WNDCLASSEXW host_class{};
  host_class.cbSize = sizeof(host_class);
  host_class.lpfnWndProc = host_proc;
  host_class.hInstance = instance;
  host_class.lpszClassName = kHostWindowClass;
  if (!RegisterClassExW(&host_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return fail(win32::hresult_text(HRESULT_FROM_WIN32(GetLastError()), "cannot register the host window class"));
  }
  // A hidden top-level window (never shown): it runs queued work, owns the
  // tray icon and hears the taskbar's and the session's broadcasts, which
  // message-only windows do not receive.
  host_ = CreateWindowExW(WS_EX_TOOLWINDOW, kHostWindowClass, widen(config_.product_name).c_str(), WS_POPUP, 0, 0, 0,
                          0, nullptr, nullptr, instance, this);
  if (!host_) return fail(win32::hresult_text(HRESULT_FROM_WIN32(GetLastError()), "cannot create the host window"));

  auto window = std::make_shared<Win32WindowImpl>(*this, config_.window.label);
  windows_.add(window);
  if (auto created = window->create(config_); !created) return created;

  tray_ = std::make_unique<win32::Tray>(host_, kTrayCallback, config_, small_icon_, [this](const TrayEvent& event) {
    if (handlers_.on_tray_event) handlers_.on_tray_event(*this, event);
  });
  tray_->set_balloon_sink([this](const std::string& target) {
    if (handlers_.on_notification) handlers_.on_notification(*this, target);
  });
  tray_->add();  // a shell without a notification area may refuse; the taskbar's arrival adds it

  // The web view comes up asynchronously on this thread's message loop.
  WebView2EnvironmentFactory factory = options_.create_environment;
  if (!factory) {
    auto runtime = locate_webview2_runtime();
    if (!runtime) return fail(runtime.error());
    factory = std::move(runtime->create_environment);
  }
  std::wstring data_folder =
      options_.web_data_folder.empty() ? default_web_data_folder(config_.identifier) : options_.web_data_folder;
  std::weak_ptr<Win32WindowImpl> weak = window;
  auto created = make_callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [this, weak](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
        if (FAILED(result) || !environment) {
          web_view_failed(win32::hresult_text(FAILED(result) ? result : E_POINTER,
                                              "cannot start the WebView2 environment"));
          return S_OK;
        }
        if (auto target = weak.lock()) target->start_web_view(environment);
        return S_OK;
      });
  // A start can fail in two ways: at once, which makes build() fail, or later through the
  // callback, which reports to web_view_failed. created gives up its reference at the end of
  // build(); under COM's rules WebView2 holds its own for as long as it needs the callback.
  if (const HRESULT started = factory(data_folder, created.get()); FAILED(started)) {
    return fail(win32::hresult_text(started, "cannot start the WebView2 environment"));
  }

  // Runs last, when the window and tray can already be used through this object. A script
  // evaluated here is merely queued and cannot reach the page before the message loop runs.
  if (handlers_.setup) handlers_.setup(*this);
  return {};
}

LRESULT CALLBACK Win32AppImpl::host_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    // CreateWindowExW has not returned yet, but messages already arrive during creation; without
    // this early assignment the comparison below would send them past handle_host.
    static_cast<Win32AppImpl*>(create->lpCreateParams)->host_ = hwnd;
  }
  auto* self = reinterpret_cast<Win32AppImpl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && self->host_ == hwnd) return self->handle_host(message, wparam, lparam);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT Win32AppImpl::handle_host(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunQueuedTasks) {
    run_tasks();
    return 0;
  }
  if (tray_ && tray_->handle_message(message, wparam, lparam)) return 0;
  switch (message) {
    case WM_QUERYENDSESSION:
      // Agrees without asking the handlers. The work happens in WM_ENDSESSION, whose wparam is
      // zero when the session goes on after all; on_session_end is then not called.
      return TRUE;
    case WM_ENDSESSION:
      // The session ends (log off, shut down): the tray's quit path, so the
      // runtime is stopped cooperatively before Windows ends the process.
      if (wparam && options_.on_session_end) options_.on_session_end(*this);
      return 0;
    default:
      return DefWindowProcW(host_, message, wparam, lparam);
  }
}

// --- the window ---

Status Win32WindowImpl::create(const AppConfig& config) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = kMainWindowClass;
  window_class.hIcon = app_.window_icon(false);
  window_class.hIconSm = app_.window_icon(true);
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return fail(win32::hresult_text(HRESULT_FROM_WIN32(GetLastError()), "cannot register the window class"));
  }

  // The configured size is the inner size in logical pixels: scale it to the
  // system's DPI and add the frame. A move to a monitor of another DPI
  // rescales it (WM_DPICHANGED).
  const UINT dpi = GetDpiForSystem();
  constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
  // At 144 DPI a configured width of 1000 becomes 1000 * 144 / 96 = 1500 pixels. Adding the frame
  // moves left and top below zero, so the outer size is the difference of the edges and not right
  // and bottom alone.
  RECT frame{0, 0, MulDiv(config.window.width, static_cast<int>(dpi), 96),
             MulDiv(config.window.height, static_cast<int>(dpi), 96)};
  AdjustWindowRectExForDpi(&frame, kStyle, FALSE, 0, dpi);
  hwnd_ = CreateWindowExW(0, kMainWindowClass, widen(config.window.title).c_str(), kStyle, CW_USEDEFAULT,
                          CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                          instance, this);
  if (!hwnd_) return fail(win32::hresult_text(HRESULT_FROM_WIN32(GetLastError()), "cannot create the window"));
  first_page_ = std::string(kAssetOrigin) + "/" + config.window.first_page;
  ShowWindow(hwnd_, SW_SHOWDEFAULT);
  UpdateWindow(hwnd_);
  return {};
}

void Win32WindowImpl::start_web_view(ICoreWebView2Environment* environment) {
  if (!hwnd_) return;
  environment_ = ComPtr<ICoreWebView2Environment>::share(environment);
  std::weak_ptr<Win32WindowImpl> weak = weak_from_this();
  auto created = make_callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [this, weak](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
        auto self = weak.lock();
        // The window can be closed while the controller is still being made. A controller that
        // arrives too late is closed at once, since on_destroyed has already run and will not do
        // it.
        if (!self || !hwnd_) {
          if (controller) controller->Close();
          return S_OK;
        }
        if (FAILED(result) || !controller) {
          app_.web_view_failed(win32::hresult_text(FAILED(result) ? result : E_POINTER, "cannot create the web view"));
          return S_OK;
        }
        controller_ = ComPtr<ICoreWebView2Controller>::share(controller);
        if (FAILED(controller_->get_CoreWebView2(web_view_.put())) || !web_view_) {
          app_.web_view_failed("cannot create the web view: the controller holds no web view");
          return S_OK;
        }
        ComPtr<ICoreWebView2Settings> settings;
        if (SUCCEEDED(web_view_->get_Settings(settings.put())) && settings) {
          const BOOL inspect = app_.inspector_enabled() ? TRUE : FALSE;
          settings->put_IsScriptEnabled(TRUE);
          settings->put_IsWebMessageEnabled(TRUE);
          settings->put_AreHostObjectsAllowed(FALSE);
          settings->put_IsStatusBarEnabled(FALSE);
          settings->put_AreDevToolsEnabled(inspect);
          settings->put_AreDefaultContextMenusEnabled(inspect);
        }
        fit_web_view();
        // The window was shown before there was a controller, so the earlier WM_SHOWWINDOW and
        // WM_SIZE could not pass their state on; it is caught up here.
        controller_->put_IsVisible(IsWindowVisible(hwnd_) && !IsIconic(hwnd_));

        EventToken token{};
        // The compiled-in assets, answered from memory.
        const std::wstring filter = widen(std::string(kAssetOrigin) + "/*");
        web_view_->AddWebResourceRequestedFilter(filter.c_str(), kResourceContextAll);
        web_view_->add_WebResourceRequested(
            make_callback<ICoreWebView2WebResourceRequestedEventHandler>(
                [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return serve_asset(args); })
                .get(),
            &token);
        web_view_->add_WebMessageReceived(
            make_callback<ICoreWebView2WebMessageReceivedEventHandler>(
                [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) { return on_web_message(args); })
                .get(),
            &token);
        web_view_->add_NavigationCompleted(
            make_callback<ICoreWebView2NavigationCompletedEventHandler>(
                [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) -> HRESULT {
                  on_navigation_completed();
                  return S_OK;
                })
                .get(),
            &token);
        // Pages do not open windows of their own.
        web_view_->add_NewWindowRequested(
            make_callback<ICoreWebView2NewWindowRequestedEventHandler>(
                [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                  args->put_Handled(TRUE);
                  return S_OK;
                })
                .get(),
            &token);
        // window.close() from the page: destroy at once, without a close request.
        web_view_->add_WindowCloseRequested(
            make_callback<ICoreWebView2WindowCloseRequestedEventHandler>([weak](ICoreWebView2*, IUnknown*) -> HRESULT {
              if (auto target = weak.lock()) target->destroy();
              return S_OK;
            }).get(),
            &token);
        // The first page loads once the bridge is in place for every document.
        web_view_->AddScriptToExecuteOnDocumentCreated(
            widen(app_.bridge_script()).c_str(),
            make_callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                [this, weak](HRESULT added, LPCWSTR) -> HRESULT {
                  // Arrives in a later turn of the message loop, so the window may have been
                  // destroyed meanwhile. Navigating without a successful installation would load a
                  // page that has no bridge, so a failure stops here and no page is loaded.
                  if (!weak.lock() || !web_view_) return S_OK;
                  if (FAILED(added)) {
                    app_.web_view_failed(win32::hresult_text(added, "cannot install the page bridge"));
                    return S_OK;
                  }
                  web_view_->Navigate(widen(first_page_).c_str());
                  if (GetForegroundWindow() == hwnd_) controller_->MoveFocus(kMoveFocusProgrammatic);
                  return S_OK;
                })
                .get());
        return S_OK;
      });
  if (const HRESULT started = environment->CreateCoreWebView2Controller(hwnd_, created.get()); FAILED(started)) {
    app_.web_view_failed(win32::hresult_text(started, "cannot create the web view"));
  }
}

void Win32WindowImpl::destroy() {
  // DestroyWindow works solely on the thread that created the window. The queued task holds a
  // shared_ptr so that the object is still there when its turn comes. A repeated call finds hwnd_
  // null and does nothing.
  if (!app_.on_window_thread()) {
    app_.post([self = shared_from_this()] { self->destroy(); });
    return;
  }
  if (hwnd_) DestroyWindow(hwnd_);
}

Status Win32WindowImpl::eval(std::string script) {
  // Success means queued, not run: if the window goes before the task's turn, the script is
  // dropped without a report.
  if (!alive_.load()) return fail("window is destroyed");
  app_.post([weak = weak_from_this(), script = std::move(script)] {
    if (auto self = weak.lock()) self->run_script(script);
  });
  return {};
}

void Win32WindowImpl::run_script(const std::string& script) {
  if (!hwnd_) return;
  // scripts_ decides whether a script may run now; without a value it does not run in this call.
  // The scripts that page_loaded() returns after a navigation come through here again.
  const std::optional<std::string> now = scripts_.admit(script);
  if (!now || !web_view_) return;
  web_view_->ExecuteScript(widen(*now).c_str(),
                           make_callback<ICoreWebView2ExecuteScriptCompletedHandler>(
                               [](HRESULT, LPCWSTR) -> HRESULT { return S_OK; })
                               .get());
}

void Win32WindowImpl::on_navigation_completed() {
  for (const auto& script : scripts_.page_loaded()) run_script(script);
}

HRESULT Win32WindowImpl::serve_asset(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  LPWSTR raw_uri = nullptr;
  if (FAILED(request->get_Uri(&raw_uri))) return S_OK;
  const std::string uri = win32::take_co_string(raw_uri);
  const std::string prefix = std::string(kAssetOrigin) + "/";
  // The scheme and host of an address do not depend on case, hence the loose comparison. The
  // prefix has the same length however it is written, so it can be cut off by size below.
  if (!starts_with_ignoring_case(uri, prefix)) return S_OK;  // not an asset: left to the network
  std::string_view rest(uri);
  rest.remove_prefix(prefix.size());
  // Cuts the query and fragment before decoding, so an escaped %3F stays part of the name:
  // "app/a%20b.js?v=2" is looked up as "app/a b.js". Without either sign find_first_of gives npos
  // and the rest is kept whole.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::string path = percent_decoded(rest);

  const EmbeddedFile* file = find_embedded_file(app_.config().assets, path);
  std::string missing;
  int status = 200;
  const wchar_t* reason = L"OK";
  std::string type;
  ComPtr<IStream> body;
  if (file) {
    type = std::string(asset_mime_type(path));
    body = ComPtr<IStream>::adopt(SHCreateMemStream(file->bytes.data(), static_cast<UINT>(file->bytes.size())));
  } else {
    missing = path + " is not part of the application";
    status = 404;
    reason = L"Not Found";
    type = "text/plain; charset=utf-8";
    // SHCreateMemStream copies the bytes, so the stream does not depend on missing, which ends
    // with this call. adopt() takes over the one reference the function returns; share() would
    // leave one too many.
    body = ComPtr<IStream>::adopt(
        SHCreateMemStream(reinterpret_cast<const BYTE*>(missing.data()), static_cast<UINT>(missing.size())));
  }
  const std::wstring headers =
      widen("Content-Type: " + type + "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff");
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(environment_->CreateWebResourceResponse(body.get(), status, reason, headers.c_str(),
                                                        response.put())) &&
      response) {
    args->put_Response(response.get());
  }
  return S_OK;
}

HRESULT Win32WindowImpl::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw_text = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&raw_text)) || !raw_text) return S_OK;  // not the bridge's
  const std::string text = win32::take_co_string(raw_text);
  LPWSTR raw_source = nullptr;
  const std::string source = SUCCEEDED(args->get_Source(&raw_source)) ? win32::take_co_string(raw_source) : "";

  // The answer names the document and the call; without both there is no
  // one to answer.
  const auto envelope = nlohmann::ordered_json::parse(text, nullptr, false);
  // Parsing ran with exceptions off, so malformed text gives a discarded value, which is not an
  // object and is ignored here. A message with page "p1" and id 7 can be answered; an id of 7.5 or
  // "7" cannot, as is_number_integer refuses both.
  if (!envelope.is_object()) return S_OK;
  const auto page = envelope.find("page");
  const auto id = envelope.find("id");
  if (page == envelope.end() || !page->is_string() || id == envelope.end() || !id->is_number_integer()) return S_OK;
  const std::string page_id = page->get<std::string>();
  const std::int64_t call_id = id->get<std::int64_t>();

  // Made before the message is checked in full, so that a rejected message can still be answered.
  // It holds a weak reference because a command may reply after the window is gone, and the answer
  // is then dropped.
  CommandReply reply([weak = weak_from_this(), page_id, call_id](bool ok, std::string payload) {
    if (auto self = weak.lock()) self->post_answer(page_id, call_id, ok, payload);
  });
  auto call = parse_bridge_message(text, app_.bridge_token());
  if (!call) {
    reply.reject(call.error());
    return S_OK;
  }
  // The address comes from WebView2 and the label from this window, not from the message text, so
  // what the page writes there does not decide them. A source that could not be read leaves the
  // address empty.
  call->page_uri = source;
  call->window_label = label_;
  dispatch_command(app_, app_.handlers().commands, std::move(*call), std::move(reply));
  return S_OK;
}

void Win32WindowImpl::post_answer(const std::string& page, std::int64_t id, bool ok, const std::string& payload) {
  nlohmann::ordered_json answer = {{"page", page}, {"id", id}, {"ok", ok}};
  if (ok) {
    // A successful payload is JSON text and is parsed so that it nests as a value: "[1,2]" arrives
    // in the page as an array, not a string. An error payload is plain text and is stored as a
    // string.
    answer["value"] = nlohmann::ordered_json::parse(payload, nullptr, false);
  } else {
    answer["error"] = payload;
  }
  auto deliver = [weak = weak_from_this(), json = answer.dump()] {
    auto self = weak.lock();
    if (self && self->web_view_) self->web_view_->PostWebMessageAsJson(widen(json).c_str());
  };
  if (app_.on_window_thread()) {
    deliver();
  } else {
    app_.post(std::move(deliver));
  }
}

void Win32WindowImpl::fit_web_view() {
  if (!controller_ || !hwnd_) return;
  RECT bounds{};
  GetClientRect(hwnd_, &bounds);
  controller_->put_Bounds(bounds);
}

void Win32WindowImpl::on_destroyed() {
  // The order matters: eval() from other threads fails from here on, the controller is closed
  // while its reference is still held, and hwnd_ is null before tell_destroyed, so a handler that
  // calls show() gets "window is destroyed".
  alive_.store(false);
  if (controller_) controller_->Close();
  web_view_.reset();
  controller_.reset();
  environment_.reset();
  scripts_.window_gone();
  hwnd_ = nullptr;
  if (app_.tearing_down()) return;
  auto keep = shared_from_this();  // the app drops its reference below
  tell_destroyed(*this, app_.handlers());
  app_.on_window_destroyed(label_);
}

LRESULT CALLBACK Win32WindowImpl::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32WindowImpl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Set here because further creation messages arrive before CreateWindowExW returns, and the next
  // line compares hwnd_ with their handle. Messages that precede WM_NCCREATE have no object yet
  // and take the default path.
  if (self && message == WM_NCCREATE) self->hwnd_ = hwnd;
  if (!self || self->hwnd_ != hwnd) return DefWindowProcW(hwnd, message, wparam, lparam);
  return self->handle(message, wparam, lparam);
}

LRESULT Win32WindowImpl::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  const HWND hwnd = hwnd_;
  switch (message) {
    case WM_CLOSE:
      // A refused close ends here with the window open. Returning 0 matters in both cases:
      // DefWindowProcW answers WM_CLOSE by destroying the window.
      if (close_allowed(*this, app_.handlers())) DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      on_destroyed();
      return 0;
    case WM_SIZE:
      if (controller_) {
        controller_->put_IsVisible(wparam != SIZE_MINIMIZED);
        fit_web_view();
      }
      break;
    case WM_SHOWWINDOW:
      if (controller_) controller_->put_IsVisible(wparam ? TRUE : FALSE);
      break;
    case WM_MOVE:
    case WM_MOVING:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      break;
    case WM_SETFOCUS:
      // The keyboard goes to the page.
      if (controller_) controller_->MoveFocus(kMoveFocusProgrammatic);
      break;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // lparam holds the rectangle the system proposes for the new DPI. Using it keeps the
      // window's apparent size, and the WM_SIZE that follows a changed size refits the web view.
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

std::expected<std::unique_ptr<Win32App>, std::string> build_win32_app(AppConfig config, Handlers handlers,
                                                                      Win32Options options) {
  // Taken out first, because the whole of options is moved into the constructor on the next line
  // and could not be relied on afterwards.
  auto end_process = std::move(options.end_process);
  auto app = std::make_unique<Win32AppImpl>(std::move(config), std::move(handlers), std::move(options));
  app->set_end_process(std::move(end_process));
  if (auto built = app->build(); !built) return std::unexpected(built.error());
  return app;
}

}  // namespace korvel::ui
