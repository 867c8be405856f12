// The Win32 backend against the stand-in WebView2 runtime, under wine with a
// display: assets, the bridge and its origin rule, scripts from other threads,
// close to tray, navigation, the tray icon and the exit paths.
#include "korvel/ui/win32_app.h"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_webview2/fake_webview2.h"

namespace korvel::ui {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Runs the Win32 backend on the test's own thread against the fake runtime and checks what each
// side recorded. A test calls build(), pumps the message loop until an expected record appears,
// then asserts. The backend's handlers write into the fixture's fields, while the fake writes into
// a State guarded by a mutex. That mutex must be free whenever pump(), token() or call() is used,
// because each of them locks it. Tests that play the page first wait for first_page_loaded(), as
// nothing loads until the loop runs.
std::span<const unsigned char> bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The views point into string literals, so they stay valid for each app built from them. The name
// with a space exists to be asked for as %20.
const EmbeddedFile kAssets[] = {
    {"startup.html", bytes("<!doctype html><title>start</title>")},
    {"js/app.js", bytes("console.log('app');")},
    {"docs/a b.txt", bytes("spaced")},
};

const std::string kStartPage = std::string(kAssetOrigin) + "/startup.html";

// build() is a separate step rather than part of SetUp, so a test can first set the fake's result
// codes or choose how a close is answered.
class Win32Backend : public ::testing::Test {
 protected:
  // With hide_on_close the window handler refuses a close request and hides the window; without it
  // the request goes on to destroy the window.
  void build(bool hide_on_close = true) {
    AppConfig config;
    config.product_name = "Tarnbo";
    config.identifier = "com.korvel.operator.test";
    config.window = {"main", "Tarnbo test", "startup.html", 640, 400};
    config.tray_menu = {{"show", "显示主窗口"}, {"quit", "退出程序"}};
    config.tray_tooltip = "Tarnbo test";
    config.assets = kAssets;

    Handlers handlers;
    // Records whether the main window can already be looked up when setup runs.
    handlers.setup = [this](App& app) { setup_saw_window = app.get_window("main") != nullptr; };
    handlers.on_tray_event = [this](App& app, const TrayEvent& event) {
      tray_events.push_back(event);
      // The window may be hidden, minimised or both, so all three steps run whatever its state. A
      // right click is only recorded; its menu choice arrives as a separate event.
      if (event.kind == TrayEventKind::left_click || event.kind == TrayEventKind::double_click) {
        auto window = app.get_window("main");
        (void)window->show();
        (void)window->unminimize();
        (void)window->set_focus();
      }
      if (event.kind == TrayEventKind::menu_item && event.menu_id == "quit") app.exit(0);
    };
    handlers.on_window_event = [this, hide_on_close](Window& window, WindowEvent& event) {
      // Recorded before the decision below, so a refused close shows up in the list too.
      window_events.push_back(event.kind());
      if (event.kind() == WindowEventKind::close_requested && hide_on_close) {
        event.prevent_close();
        (void)window.hide();
      }
    };
    handlers.on_run_event = [this](App&, RunEvent& event) { run_events.push_back(event.kind()); };
    handlers.on_notification = [this](App&, const std::string& target) { notification_targets.push_back(target); };
    handlers.commands.emplace("echo", [](App&, const CommandCall& call, CommandReply reply) { reply.resolve(call.args); });
    handlers.commands.emplace("later", [](App&, const CommandCall&, CommandReply reply) {
      // The command returns at once and the reply moves into the thread, which answers later. The
      // thread captures nothing of the fixture, so being detached does not tie it to the fixture's
      // lifetime.
      std::thread([reply = std::move(reply)]() mutable {
        std::this_thread::sleep_for(20ms);
        reply.resolve("from a worker");
      }).detach();
    });

    Win32Options options;
    options.create_environment = [this](const std::wstring& folder, auto* handler) {
      return runtime.create_environment(folder, handler);
    };
    options.web_data_folder = L"C:\\profile\\WebView2";
    options.on_web_view_failed = [this](App&, const std::string& error) { failures.push_back(error); };
    options.on_session_end = [this](App&) { ++session_ends; };
    // Keeps the exit code instead of ending the test process. The optional tells "not ended yet"
    // from an end with code 0.
    options.end_process = [this](int code) { ended = code; };
    auto built = build_win32_app(std::move(config), std::move(handlers), std::move(options));
    ASSERT_TRUE(built.has_value()) << built.error();
    app = std::move(*built);
  }

  fake_webview2::State& state() { return *runtime.state(); }

  // The predicate runs with the state's mutex held, so it reads the records directly and must not
  // lock them itself. Conditions on the fixture or the app use app->pump_until without the lock.
  // The result is false when the timeout passes first.
  template <class Predicate>
  bool pump(Predicate predicate, std::chrono::milliseconds timeout = 5s) {
    return app->pump_until([&] {
      std::lock_guard lock(state().mutex);
      return predicate();
    }, timeout);
  }

  bool first_page_loaded() {
    return pump([&] { return !state().documents.empty(); });
  }

  // Reads the token out of the first script the host registered, since a page's call must carry
  // the value the host generated. It returns an empty string when no script is registered or the
  // pattern is absent. The match refers to the script's own text, so the digits are copied out
  // while the lock is held.
  std::string token() {
    std::lock_guard lock(state().mutex);
    std::smatch match;
    static const std::regex kToken("const token = '([0-9a-f]{32})';");
    if (state().document_scripts.empty() || !std::regex_search(state().document_scripts[0], match, kToken)) return {};
    return match[1];
  }

  // The page posts a bridge call; returns the host's answer.
  Json call(const Json& envelope) {
    // Counted before the post, because the answer may already be recorded when page_posts_message
    // returns. Anything beyond this count is the answer.
    std::size_t before;
    {
      std::lock_guard lock(state().mutex);
      before = state().posted_json.size();
    }
    EXPECT_TRUE(runtime.page_posts_message(envelope.dump()));
    // On a timeout the answer becomes JSON null, so the caller's comparison fails instead of
    // reading an older answer.
    if (!pump([&] { return state().posted_json.size() > before; })) return nullptr;
    std::lock_guard lock(state().mutex);
    // Takes the newest answer, which is the right one only while calls are made one at a time.
    return Json::parse(state().posted_json.back());
  }

  // The page and id come back in the answer and tie it to its call. Passing {} for args gives JSON
  // null, while leaving args out gives an empty object.
  Json envelope(std::string cmd, Json args = Json::object(), int id = 1) {
    return {{"token", token()}, {"cmd", std::move(cmd)}, {"args", std::move(args)}, {"page", "p1"}, {"id", id}};
  }

  fake_webview2::Runtime runtime;
  bool setup_saw_window = false;
  std::vector<TrayEvent> tray_events;
  std::vector<WindowEventKind> window_events;
  std::vector<RunEventKind> run_events;
  std::vector<std::string> notification_targets;
  std::vector<std::string> failures;
  int session_ends = 0;
  std::optional<int> ended;
  std::unique_ptr<Win32App> app;  // goes first, while what its handlers touch is still there
};

TEST_F(Win32Backend, OpensTheFirstPageFromTheCompiledInAssetsWithTheBridgeInPlace) {
  build();
  EXPECT_TRUE(setup_saw_window);
  ASSERT_TRUE(first_page_loaded());
  // Nothing below pumps the loop, so the lock can be held to the end of the test. A pump here
  // would lock the same mutex a second time.
  std::lock_guard lock(state().mutex);
  EXPECT_EQ(state().user_data_folder, L"C:\\profile\\WebView2");
  ASSERT_EQ(state().filters.size(), 1u);
  EXPECT_EQ(state().filters[0].first, std::string(kAssetOrigin) + "/*");
  ASSERT_EQ(state().navigations.size(), 1u);
  EXPECT_EQ(state().navigations[0].uri, kStartPage);
  const auto& document = state().documents[0];
  EXPECT_EQ(document.bridge_scripts, 1) << "the bridge must be in place before the first document";
  ASSERT_TRUE(document.response.has_value());
  EXPECT_EQ(document.response->status, 200);
  EXPECT_EQ(document.response->body, "<!doctype html><title>start</title>");
  EXPECT_NE(document.response->headers.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(document.response->headers.find("Cache-Control: no-store"), std::string::npos);
  // The placeholder must have been replaced by the real token before the script was handed over.
  EXPECT_EQ(state().document_scripts[0].find("@KORVEL_BRIDGE_TOKEN@"), std::string::npos);
  // Settings: scripts and web messages on, no host objects, no developer tools.
  EXPECT_TRUE(state().scripts_enabled);
  EXPECT_TRUE(state().web_messages_enabled);
  EXPECT_FALSE(state().host_objects_allowed);
  EXPECT_FALSE(state().devtools_enabled);
  // The web view fills the window's client area.
  RECT client{};
  GetClientRect(app->window_handle("main"), &client);
  // Only width and height are compared, not the position.
  EXPECT_EQ(state().bounds.right - state().bounds.left, client.right - client.left);
  EXPECT_EQ(state().bounds.bottom - state().bounds.top, client.bottom - client.top);
  EXPECT_EQ(state().parent, app->window_handle("main"));
  EXPECT_TRUE(state().visible);
}

TEST_F(Win32Backend, AnswersAssetRequestsFromMemoryAndOthersWithNotFound) {
  build();
  ASSERT_TRUE(first_page_loaded());
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  // The first path loses its query and fragment and is looked up as js/app.js; the second is
  // decoded to "docs/a b.txt". The bare slash leaves an empty name, which is why its message
  // begins with a space.
  const Case cases[] = {
      {"/js/app.js?v=3#x", 200, "text/javascript", "console.log('app');"},
      {"/docs/a%20b.txt", 200, "text/plain", "spaced"},
      {"/missing.html", 404, "text/plain", "missing.html is not part of the application"},
      {"/", 404, "text/plain", " is not part of the application"},
  };
  for (const auto& c : cases) {
    const auto response = runtime.page_requests(std::string(kAssetOrigin) + c.path);
    ASSERT_TRUE(response.has_value()) << c.path;
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_NE(response->headers.find("Content-Type: " + c.type), std::string::npos) << response->headers;
    EXPECT_EQ(response->body, c.body) << c.path;
  }
  // Other origins are not the filter's: the request goes to the network.
  EXPECT_FALSE(runtime.page_requests("https://korvel.invalid.example/startup.html").has_value());
  EXPECT_FALSE(runtime.page_requests("http://127.0.0.1:8765/").has_value());
}

TEST_F(Win32Backend, BridgeServesAdmittedPagesAndRefusesOthers) {
  build();
  ASSERT_TRUE(first_page_loaded());
  // token() is empty when it finds no token. Without this check, the refusals below could come
  // from a missing token and prove nothing about the rule under test.
  ASSERT_EQ(token().size(), 32u);

  EXPECT_EQ(call(envelope("echo", {{"a", 1}})), Json::parse(R"({"page":"p1","id":1,"ok":true,"value":{"a":1}})"));
  EXPECT_EQ(call(envelope("nope", {}, 2)),
            Json::parse(R"({"page":"p1","id":2,"ok":false,"error":"command nope not found"})"));
  Json forged = envelope("echo", {}, 3);
  // Has the right length and only hex digits, so just the value is wrong.
  forged["token"] = std::string(32, 'a');
  EXPECT_EQ(call(forged)["error"], "bridge message does not come from this page's bridge");

  // The panel's pages over loopback http are admitted; any other page is not.
  ASSERT_TRUE(runtime.page_navigates("http://127.0.0.1:8765/"));
  EXPECT_EQ(call(envelope("echo", {{"b", 2}}, 4))["value"], Json({{"b", 2}}));
  // This host merely begins with the loopback address, so a prefix comparison would admit it. The
  // envelope still carries the real token, which shows that the page's address is checked as well.
  ASSERT_TRUE(runtime.page_navigates("http://127.0.0.1.evil.example:8765/"));
  EXPECT_EQ(call(envelope("echo", {}, 5))["error"], "command echo is not available to this page");
  // The host and port of the admitted page, but over https: the scheme counts too.
  ASSERT_TRUE(runtime.page_navigates("https://127.0.0.1:8765/"));
  EXPECT_EQ(call(envelope("echo", {}, 6))["error"], "command echo is not available to this page");

  // A message that names no call cannot be answered and is dropped.
  std::size_t before;
  {
    std::lock_guard lock(state().mutex);
    before = state().posted_json.size();
  }
  Json anonymous = envelope("echo");
  anonymous.erase("id");
  EXPECT_TRUE(runtime.page_posts_message(anonymous.dump()));
  EXPECT_TRUE(runtime.page_posts_message("not json"));
  // The predicate is never true, so the loop runs for the full 100 ms and gives a wrong answer
  // time to arrive. The result is ignored on purpose.
  pump([] { return false; }, 100ms);
  std::lock_guard lock(state().mutex);
  EXPECT_EQ(state().posted_json.size(), before);
}

TEST_F(Win32Backend, AnswersGivenOnAWorkerThreadReachThePageFromTheWindowThread) {
  build();
  ASSERT_TRUE(first_page_loaded());
  // call() keeps pumping while the worker sleeps, so the answer can cross from the worker to this
  // thread.
  const Json answer = call(envelope("later", {}, 7));
  EXPECT_EQ(answer, Json::parse(R"({"page":"p1","id":7,"ok":true,"value":"from a worker"})"));
  std::lock_guard lock(state().mutex);
  // build() ran on this thread, so this is the window's thread, and the worker's own id here would
  // mean the answer was posted directly.
  EXPECT_EQ(state().posted_threads.back(), GetCurrentThreadId());
}

TEST_F(Win32Backend, ScriptsFromOtherThreadsRunOnTheWindowThreadAfterTheFirstPageLoaded) {
  build();
  auto window = app->get_window("main");
  ASSERT_TRUE(window);
  // Handed over before the page exists: kept until it has loaded.
  std::thread([&] { ASSERT_TRUE(window->eval("one()").has_value()); }).join();
  ASSERT_TRUE(first_page_loaded());
  // join() blocks the thread that pumps the loop. So eval() must queue its script and return
  // without waiting for it to run, or the two threads would wait for each other.
  std::thread([&] { ASSERT_TRUE(window->eval("two()").has_value()); }).join();
  ASSERT_TRUE(pump([&] { return state().scripts.size() == 2; }));
  std::lock_guard lock(state().mutex);
  // The script kept from before the load must still run ahead of the one handed over later.
  EXPECT_EQ(state().scripts[0].text, "one()");
  EXPECT_EQ(state().scripts[1].text, "two()");
  for (const auto& script : state().scripts) {
    EXPECT_EQ(script.document_uri, kStartPage);
    EXPECT_EQ(script.thread, GetCurrentThreadId());
  }
}

TEST_F(Win32Backend, LaterNavigationsKeepTheBridgeAndReceiveScripts) {
  build();
  ASSERT_TRUE(first_page_loaded());
  ASSERT_TRUE(runtime.page_navigates("http://127.0.0.1:8765/"));
  ASSERT_TRUE(app->get_window("main")->eval("panel()").has_value());
  ASSERT_TRUE(pump([&] { return !state().scripts.empty(); }));
  std::lock_guard lock(state().mutex);
  ASSERT_EQ(state().documents.size(), 2u);
  EXPECT_EQ(state().documents[1].uri, "http://127.0.0.1:8765/");
  EXPECT_FALSE(state().documents[1].response.has_value()) << "the panel is not served from the assets";
  // The bridge script is registered for document creation, so it runs in the new document as well,
  // even though the host does not serve that page.
  EXPECT_EQ(state().documents[1].bridge_scripts, 1);
  EXPECT_EQ(state().scripts[0].document_uri, "http://127.0.0.1:8765/");
}

TEST_F(Win32Backend, TheCloseButtonHidesTheWindowAndTheTrayBringsItBack) {
  build();
  ASSERT_TRUE(first_page_loaded());
  const HWND hwnd = app->window_handle("main");
  // SendMessageW returns after the window procedure has handled the message, so the effects can be
  // checked without pumping.
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_FALSE(IsWindowVisible(hwnd));
  EXPECT_EQ(window_events, std::vector<WindowEventKind>{WindowEventKind::close_requested});
  {
    std::lock_guard lock(state().mutex);
    EXPECT_FALSE(state().visible) << "a hidden window's web view is not visible";
  }
  ASSERT_TRUE(app->tray_icon_shown());
  // Version 4 of the tray protocol packs the event into the low word of lParam and the icon's id,
  // here 1, into the high word, and reports the click as NIN_SELECT. The older protocol passes the
  // bare mouse message.
  const LPARAM click = app->tray_uses_version4() ? MAKELPARAM(NIN_SELECT, 1) : WM_LBUTTONUP;
  SendMessageW(app->tray_window_handle(), app->tray_callback_message(), 0, click);
  EXPECT_TRUE(IsWindowVisible(hwnd));
  ASSERT_EQ(tray_events.size(), 1u);
  EXPECT_EQ(tray_events[0].kind, TrayEventKind::left_click);
  // Minimised, then a double click: restored.
  ShowWindow(hwnd, SW_MINIMIZE);
  const LPARAM double_click = app->tray_uses_version4() ? MAKELPARAM(WM_LBUTTONDBLCLK, 1) : WM_LBUTTONDBLCLK;
  SendMessageW(app->tray_window_handle(), app->tray_callback_message(), 0, double_click);
  EXPECT_FALSE(IsIconic(hwnd));
  EXPECT_EQ(tray_events.back().kind, TrayEventKind::double_click);
  // Neither hiding the window nor bringing it back may end the loop.
  EXPECT_FALSE(ended.has_value());
}

TEST_F(Win32Backend, ARightClickOpensTheMenuWhoseItemsReachTheHandler) {
  build();
  std::vector<std::wstring> titles;
  // The chooser captures this by reference, so each later assignment changes what the next opening
  // of the menu picks.
  UINT choice = 1;
  // The chooser takes the place of the popup, which would otherwise wait for a person. It returns
  // an item's number counted from 1, or 0 for none: 1 picks "show" and 2 picks "quit".
  app->set_tray_menu_chooser([&](HMENU menu) {
    titles.clear();
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      wchar_t title[64] = {};
      GetMenuStringW(menu, static_cast<UINT>(i), title, 64, MF_BYPOSITION);
      titles.emplace_back(title);
    }
    return choice;
  });
  const LPARAM right = app->tray_uses_version4() ? MAKELPARAM(WM_CONTEXTMENU, 1) : WM_RBUTTONUP;
  SendMessageW(app->tray_window_handle(), app->tray_callback_message(), 0, right);
  EXPECT_EQ(titles, (std::vector<std::wstring>{L"显示主窗口", L"退出程序"}));
  // One right click gives two events, the click itself and then the chosen item.
  ASSERT_EQ(tray_events.size(), 2u);
  EXPECT_EQ(tray_events[0].kind, TrayEventKind::right_click);
  EXPECT_EQ(tray_events[1].menu_id, "show");
  choice = 0;  // dismissed
  SendMessageW(app->tray_window_handle(), app->tray_callback_message(), 0, right);
  // A dismissed menu adds only the click: 2 events before, 3 now.
  EXPECT_EQ(tray_events.size(), 3u);
  choice = 2;
  SendMessageW(app->tray_window_handle(), app->tray_callback_message(), 0, right);
  EXPECT_EQ(tray_events.back().menu_id, "quit");
  // "quit" asked the loop to end: the exit event, the icon removed, code 0.
  app->pump_until([&] { return ended.has_value(); }, 5s);
  EXPECT_EQ(ended, 0);
  // The handler sees the request first and the exit itself after it, once each.
  EXPECT_EQ(run_events, (std::vector<RunEventKind>{RunEventKind::exit_requested, RunEventKind::exit}));
  EXPECT_FALSE(app->tray_icon_shown());
}

TEST_F(Win32Backend, TheTrayShowsTheReceptionStateAndABalloonClickOpensItsTarget) {
  build();
  ASSERT_TRUE(app->tray_icon_shown());
  EXPECT_EQ(app->tray_tooltip(), L"Tarnbo test");
  const HICON first = app->tray_icon();
  const EmbeddedFile* paused = find_embedded_file(icon_assets::files(), "icons/tray/marketplace_paused.png");
  ASSERT_NE(paused, nullptr) << "the state icons are compiled in";
  app->set_tray_status({"marketplace_paused", "Tarnbo · Korvel已暂停店铺（风控）", paused->bytes});
  // The new status may take effect only once the loop runs, so the test waits for the tooltip. The
  // icon is read after that.
  ASSERT_TRUE(app->pump_until([&] { return app->tray_tooltip() == L"Tarnbo · Korvel已暂停店铺（风控）"; }, 5s));
  const HICON paused_icon = app->tray_icon();
  EXPECT_NE(paused_icon, nullptr);
  // Comparing with the start icon shows that the picture was replaced and not just the text.
  EXPECT_NE(paused_icon, first);
  // A state without a picture of its own keeps the last one.
  app->set_tray_status({"x", "Tarnbo · 状态未知", {}});
  ASSERT_TRUE(app->pump_until([&] { return app->tray_tooltip() == L"Tarnbo · 状态未知"; }, 5s));
  EXPECT_EQ(app->tray_icon(), paused_icon);
  // The icon re-added after a taskbar restart shows the state, not the start.
  SendMessageW(app->tray_window_handle(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_EQ(app->tray_tooltip(), L"Tarnbo · 状态未知");

  SendMessageW(app->window_handle("main"), WM_CLOSE, 0, 0);  // hidden to the tray
  EXPECT_FALSE(app->window_attended("main"));
  app->show_notification({"50 位买家等待人工回复", "最新：买家49：在吗", "buyer-49"});
  ASSERT_TRUE(app->pump_until([&] { return !app->tray_balloon_titles().empty(); }, 5s));
  EXPECT_EQ(app->tray_balloon_titles(), std::vector<std::wstring>{L"50 位买家等待人工回复"});
  // A click on the balloon arrives through the same callback message as the icon's mouse events.
  // The notification's third field, its target, is what the handler gets back.
  const LPARAM click = app->tray_uses_version4() ? MAKELPARAM(NIN_BALLOONUSERCLICK, 1) : NIN_BALLOONUSERCLICK;
  SendMessageW(app->tray_window_handle(), app->tray_callback_message(), 0, click);
  EXPECT_EQ(notification_targets, std::vector<std::string>{"buyer-49"});
}

TEST_F(Win32Backend, TheIconComesBackWhenTheTaskbarIsRecreated) {
  build();
  ASSERT_TRUE(app->tray_icon_shown());
  EXPECT_EQ(app->tray_icon_adds(), 1);
  // The taskbar announces its restart with this registered message, since the icons are lost with
  // the old one. Registering the same name gives the same number everywhere, so the backend
  // recognises the message sent here.
  SendMessageW(app->tray_window_handle(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  // tray_icon_shown() would stay true even if the message had been ignored; the count shows that
  // the icon was added again.
  EXPECT_EQ(app->tray_icon_adds(), 2);
  EXPECT_TRUE(app->tray_icon_shown());
  app->cleanup_before_exit();
  EXPECT_FALSE(app->tray_icon_shown());
  SendMessageW(app->tray_window_handle(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_FALSE(app->tray_icon_shown()) << "a removed icon stays removed";
}

TEST_F(Win32Backend, ThePageClosingItsWindowDestroysItWithoutACloseRequestAndEndsTheLoop) {
  build();
  ASSERT_TRUE(first_page_loaded());
  const HWND hwnd = app->window_handle("main");
  // The fixture's handler would refuse a close request and hide the window. The window goes away
  // here because no such request is raised, as the single destroyed event below shows.
  ASSERT_TRUE(runtime.page_closes_window());
  app->pump_until([&] { return ended.has_value(); }, 5s);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(window_events, std::vector<WindowEventKind>{WindowEventKind::destroyed});
  // Nothing called exit(): losing the only window ends the loop, with code 0.
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(run_events, (std::vector<RunEventKind>{RunEventKind::exit_requested, RunEventKind::exit}));
  std::lock_guard lock(state().mutex);
  EXPECT_TRUE(state().closed) << "the web view is closed with its window";
  EXPECT_FALSE(app->get_window("main"));
}

TEST_F(Win32Backend, ACloseThatIsNotRefusedDestroysTheWindow) {
  build(/*hide_on_close=*/false);
  ASSERT_TRUE(first_page_loaded());
  SendMessageW(app->window_handle("main"), WM_CLOSE, 0, 0);
  app->pump_until([&] { return ended.has_value(); }, 5s);
  // The same WM_CLOSE as in the tray test, but the handler leaves the event alone, so destruction
  // follows the request.
  EXPECT_EQ(window_events, (std::vector<WindowEventKind>{WindowEventKind::close_requested, WindowEventKind::destroyed}));
  EXPECT_EQ(ended, 0);
}

TEST_F(Win32Backend, PagesCannotOpenWindowsOfTheirOwn) {
  build();
  ASSERT_TRUE(first_page_loaded());
  EXPECT_TRUE(runtime.page_opens_window("https://example.com/"));
}

TEST_F(Win32Backend, ExitFromAnotherThreadEndsTheLoopWithItsCode) {
  build();
  // The thread has finished before the loop is pumped, so the request to exit must be kept until
  // the loop picks it up.
  std::thread([&] { app->exit(5); }).join();
  app->pump_until([&] { return ended.has_value(); }, 5s);
  // A code other than 0 shows that the caller's value gets through and not a default.
  EXPECT_EQ(ended, 5);
  EXPECT_EQ(run_events, (std::vector<RunEventKind>{RunEventKind::exit_requested, RunEventKind::exit}));
  EXPECT_FALSE(app->tray_icon_shown());
}

TEST_F(Win32Backend, TheEndOfTheSessionReachesTheHandler) {
  build();
  // wParam tells whether the session really ends. The handler has run by the time SendMessageW
  // returns, so no pumping is needed.
  SendMessageW(app->tray_window_handle(), WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(session_ends, 1);
  SendMessageW(app->tray_window_handle(), WM_ENDSESSION, FALSE, 0);
  EXPECT_EQ(session_ends, 1) << "a cancelled end of session is not one";
}

TEST_F(Win32Backend, AWebViewThatCannotStartIsReported) {
  // Set before build(), which asks for the environment. The backend is not running yet, so the
  // state is written without its lock.
  runtime.state()->environment_result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  build();
  // build() itself succeeds even though the web view fails; the error reaches the handler later,
  // through the loop.
  ASSERT_TRUE(app->pump_until([&] { return !failures.empty(); }, 5s));
  EXPECT_NE(failures[0].find("cannot start the WebView2 environment"), std::string::npos) << failures[0];
  // The Win32 error is 2, and HRESULT_FROM_WIN32 puts 0x8007 in front of it, giving 0x80070002.
  EXPECT_NE(failures[0].find("0x80070002"), std::string::npos) << failures[0];
}

TEST_F(Win32Backend, AControllerThatCannotBeCreatedIsReported) {
  // Here the environment is created and only the step after it fails, so the message must name the
  // web view instead.
  runtime.state()->controller_result = E_ABORT;
  build();
  ASSERT_TRUE(app->pump_until([&] { return !failures.empty(); }, 5s));
  EXPECT_NE(failures[0].find("cannot create the web view"), std::string::npos) << failures[0];
}

TEST_F(Win32Backend, TheWindowHasTheConfiguredInnerSizeAndTitle) {
  build();
  const HWND hwnd = app->window_handle("main");
  RECT client{};
  GetClientRect(hwnd, &client);
  const int dpi = static_cast<int>(GetDpiForWindow(hwnd));
  // The configured size is that of the client area in units of 96 dpi, without frame or title bar.
  // At 144 dpi, 640 by 400 becomes 960 by 600 pixels.
  EXPECT_EQ(client.right - client.left, MulDiv(640, dpi, 96));
  EXPECT_EQ(client.bottom - client.top, MulDiv(400, dpi, 96));
  wchar_t title[64] = {};
  GetWindowTextW(hwnd, title, 64);
  EXPECT_STREQ(title, L"Tarnbo test");
  EXPECT_TRUE(IsWindowVisible(hwnd));
}

}  // namespace
}  // namespace korvel::ui
