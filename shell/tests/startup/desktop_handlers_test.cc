/*
 * Drives the tray, the close button, a page closing its window and the page command on a headless
 * app, and checks what each does to the window, the runtime and the exit state. The shell_exiting
 * flag in runtime_ decides whether the close button hides or closes. The shell ends in two ways:
 * tray quit stops the runtime and ends without the exit event, while losing the last window goes
 * through that event. Where calls_ is checked it is cleared after build(), so that what start-up
 * recorded does not count.
 */
#include "desktop_handlers.h"

#include "startup_fixture.h"
#include "update_and_exit_command.h"

namespace korvel::testing {
namespace {

using ui::TrayEvent;
using ui::TrayEventKind;

TEST_F(StartupTest, TrayEventsShowTheWindowOrQuit) {
  struct Case {
    const char* name;
    TrayEvent event;
    std::vector<std::string> operations;  // on the window, after it was hidden and minimised
    bool quits;
  };
  const std::vector<std::string> show = {"show", "unminimize", "set_focus"};
  const Case cases[] = {
      {"left click", {TrayEventKind::left_click, ""}, show, false},
      {"double click", {TrayEventKind::double_click, ""}, show, false},
      {"right click", {TrayEventKind::right_click, ""}, {}, false},
      {"menu show", {TrayEventKind::menu_item, "show"}, show, false},
      {"menu other", {TrayEventKind::menu_item, "settings"}, {}, false},
      {"menu quit", {TrayEventKind::menu_item, "quit"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    // Quitting sets shell_exiting, which would otherwise carry over into a case placed after it.
    runtime_ = DesktopRuntime{};
    auto app = build(recording_starters());
    calls_.clear();
    auto window = app->window("main");
    // Hidden and minimised first, so that show, unminimize and set_focus each have something to
    // change.
    ASSERT_TRUE(window->hide().has_value());
    window->minimize();
    // The list of operations keeps growing, so the comparison below starts behind those recorded
    // up to here, the hide and minimize included.
    const auto before = window->operations().size();

    app->fire_tray_event(c.event);

    const auto ops = window->operations();
    EXPECT_EQ(std::vector<std::string>(ops.begin() + before, ops.end()), c.operations);
    if (!c.operations.empty()) {
      EXPECT_TRUE(window->visible());
      EXPECT_FALSE(window->minimized());
      EXPECT_TRUE(window->focused());
    }
    EXPECT_EQ(app->tray_menu_opened(), c.event.kind == TrayEventKind::right_click ? 1 : 0);
    if (c.quits) {
      EXPECT_TRUE(calls_.empty());
      EXPECT_TRUE(runtime_.shell_exiting->load()) << "the runtime was stopped";
      EXPECT_EQ(app->cleanups(), 1);
      EXPECT_EQ(app->exit_code(), 0);
      EXPECT_FALSE(app->exit_event_seen());  // the process ends without the exit event
    } else {
      EXPECT_TRUE(calls_.empty());
      EXPECT_FALSE(runtime_.shell_exiting->load());
      EXPECT_FALSE(app->exit_code().has_value());
    }
  }
}

TEST_F(StartupTest, TrayQuitWithoutSupervisionStillMarksTheShellExitingAndEndsWithZero) {
  // With no starters set nothing is supervised, yet quit must still raise the flag and clean up
  // once.
  auto app = build(RuntimeStarters{});
  app->fire_tray_event({TrayEventKind::menu_item, "quit"});
  EXPECT_TRUE(runtime_.shell_exiting->load());
  EXPECT_EQ(app->cleanups(), 1);
  EXPECT_EQ(app->exit_code(), 0);
}

TEST_F(StartupTest, CloseButtonHidesToTrayWhileNotExiting) {
  auto app = build(recording_starters());
  calls_.clear();
  // False means the close was refused; the window is hidden instead and can be brought back from
  // the tray.
  EXPECT_FALSE(app->click_close_button("main"));
  auto window = app->window("main");
  EXPECT_FALSE(window->destroyed());
  EXPECT_FALSE(window->visible());
  EXPECT_FALSE(app->exit_code().has_value());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(StartupTest, CloseButtonClosesOnceTheShellIsExiting) {
  auto app = build(recording_starters());
  calls_.clear();
  // Set by hand: this flag is what differs from the test above and turns hiding into closing.
  runtime_.shell_exiting->store(true);
  EXPECT_TRUE(app->click_close_button("main"));
  EXPECT_TRUE(app->window("main") == nullptr);
  // Last window gone: the exit request is not refused, the exit event stops the panel.
  EXPECT_TRUE(app->exit_event_seen());
  EXPECT_EQ(app->exit_code(), 0);
}

TEST_F(StartupTest, HideFailureIsReportedAndTheCloseStaysRefused) {
  auto app = build(recording_starters(), ui::HeadlessOptions{.hide_fails = true});
  ::testing::internal::CaptureStderr();
  // A window that cannot be hidden stays open, since closing the last window would end the shell.
  EXPECT_FALSE(app->click_close_button("main"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "failed to hide desktop window to tray: the window system refused to hide the window\n");
  EXPECT_FALSE(app->window("main")->destroyed());
  EXPECT_FALSE(app->exit_code().has_value());
}

TEST_F(StartupTest, PageClosingItsWindowEndsTheShellThroughTheExitEvent) {
  auto app = build(recording_starters());
  calls_.clear();
  // Unlike the close button, this takes the window away although shell_exiting is still unset.
  app->close_from_page("main");
  EXPECT_TRUE(app->exit_event_seen());
  EXPECT_TRUE(runtime_.shell_exiting->load()) << "the exit event stopped the runtime";
  EXPECT_EQ(app->exit_code(), 0);
}

TEST_F(StartupTest, UpdateAndExitIsTheOnlyCommand) {
  auto app = build(recording_starters());
  // No hand-off request has been written, so the command fails while reading it and the app goes
  // on running.
  const auto update = app->invoke("main", "http://127.0.0.1:8765/", "update_and_exit", {{"ignored", 1}});
  EXPECT_FALSE(update.ok);
  EXPECT_THAT(update.payload, ::testing::StartsWith("读取更新交接请求失败："));
  EXPECT_FALSE(app->exit_code().has_value());
  const auto other = app->invoke("main", "http://127.0.0.1:8765/", "plugin:window|close");
  EXPECT_EQ(other.payload, "command plugin:window|close not found");
}

TEST(DesktopAppConfig, MatchesTheShippedConfiguration) {
  const auto config = desktop_app_config();
  EXPECT_EQ(config.product_name, "Tarnbo");
  EXPECT_EQ(config.version, "0.1.36");
  EXPECT_EQ(config.identifier, "com.korvel.operator");
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.window.title, "Tarnbo · 自动客服工作台");
  EXPECT_EQ(config.window.first_page, "startup.html");
  EXPECT_EQ(config.window.width, 1180);
  EXPECT_EQ(config.window.height, 760);
  ASSERT_EQ(config.tray_menu.size(), 2u);
  // These ids are the ones the menu events in the tray tests carry.
  EXPECT_EQ(config.tray_menu[0].id, "show");
  EXPECT_EQ(config.tray_menu[0].title, "显示主窗口");
  EXPECT_EQ(config.tray_menu[1].id, "quit");
  EXPECT_EQ(config.tray_menu[1].title, "退出程序");
  const auto* tray_icon = find_embedded_file(icon_assets::files(), "icons/32x32.png");
  ASSERT_NE(tray_icon, nullptr);
  // Compares pointers: the icon must refer to the embedded bytes themselves, not to a copy.
  EXPECT_EQ(config.tray_icon_png.data(), tray_icon->bytes.data());
  EXPECT_NE(find_embedded_file(config.assets, "startup.html"), nullptr);
}

}  // namespace
}  // namespace korvel::testing
