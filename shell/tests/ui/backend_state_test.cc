#include "korvel/ui/backend_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::ui {
namespace {

// An application that only records what the sequences ask of it.
class RecordingApp final : public App {
 public:
  std::shared_ptr<Window> get_window(std::string_view) override { return nullptr; }
  void cleanup_before_exit() override { calls.push_back("cleanup"); }
  void exit(int) override { calls.push_back("exit"); }
  void exit_process(int code) override { calls.push_back("exit_process " + std::to_string(code)); }
  void set_tray_status(TrayStatus) override {}
  void show_notification(Notification) override {}
  bool window_attended(std::string_view) override { return false; }
  void run() override {}
  std::vector<std::string> calls;
};

class NamedWindow final : public Window {
 public:
  explicit NamedWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  Status show() override { return {}; }
  Status unminimize() override { return {}; }
  Status set_focus() override { return {}; }
  Status hide() override { return {}; }
  void destroy() override {}
  Status eval(std::string) override { return {}; }

 private:
  std::string label_;
};

TEST(PageScripts, HoldsScriptsUntilTheFirstPageAndDropsThemWithTheWindow) {
  // Each step: an action and what runs at once as a result.
  struct Step {
    std::string action;  // "script <text>", "loaded", "gone"
    std::vector<std::string> runs;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"kept in order until the page has loaded",
       {{"script a", {}}, {"script b", {}}, {"loaded", {"a", "b"}}, {"script c", {"c"}}}},
      {"a later load runs nothing again", {{"script a", {}}, {"loaded", {"a"}}, {"loaded", {}}, {"script b", {"b"}}}},
      {"nothing after the window is gone",
       {{"script a", {}}, {"gone", {}}, {"loaded", {}}, {"script b", {}}}},
      {"a window gone after its page loaded runs nothing more", {{"loaded", {}}, {"gone", {}}, {"script a", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageScripts scripts;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.action);
      std::vector<std::string> runs;
      if (step.action.starts_with("script ")) {
        if (auto now = scripts.admit(step.action.substr(7))) runs.push_back(*now);
      } else if (step.action == "loaded") {
        runs = scripts.page_loaded();
      } else {
        scripts.window_gone();
      }
      EXPECT_EQ(runs, step.runs);
    }
  }
}

TEST(WindowList, FindsByLabelAndTellsWhenTheLastWindowIsGone) {
  WindowList<NamedWindow> windows;
  windows.add(std::make_shared<NamedWindow>("main"));
  windows.add(std::make_shared<NamedWindow>("console"));
  ASSERT_NE(windows.find("console"), nullptr);
  EXPECT_EQ(windows.find("console")->label(), "console");
  EXPECT_EQ(windows.find("other"), nullptr);
  EXPECT_FALSE(windows.remove("console"));
  EXPECT_EQ(windows.find("console"), nullptr);
  EXPECT_FALSE(windows.remove("console")) << "an unknown label leaves the others";
  EXPECT_EQ(windows.all().size(), 1u);
  EXPECT_TRUE(windows.remove("main"));
}

TEST(ExitSequence, ARefusedRequestKeepsTheLoopAndTheEndHappensOnceWithTheRequestedCode) {
  RecordingApp app;
  std::vector<std::string> events;
  bool refuse = true;
  Handlers handlers;
  handlers.on_run_event = [&](App&, RunEvent& event) {
    events.push_back(event.kind() == RunEventKind::exit_requested ? "exit_requested" : "exit");
    if (refuse && event.kind() == RunEventKind::exit_requested) event.prevent_exit();
  };
  ExitSequence sequence;
  EXPECT_FALSE(sequence.request(app, handlers, 3));
  refuse = false;
  EXPECT_TRUE(sequence.request(app, handlers, 7));
  EXPECT_EQ(app.calls, std::vector<std::string>{}) << "a request ends nothing by itself";
  sequence.finish(app, handlers);
  sequence.finish(app, handlers);
  EXPECT_TRUE(sequence.finished());
  EXPECT_EQ(events, (std::vector<std::string>{"exit_requested", "exit_requested", "exit"}));
  EXPECT_EQ(app.calls, (std::vector<std::string>{"cleanup", "exit_process 7"}));
}

TEST(ExitSequence, WithoutHandlersTheLoopEndsWithCodeZeroUnlessAsked) {
  RecordingApp app;
  ExitSequence sequence;
  sequence.finish(app, Handlers{});
  EXPECT_EQ(app.calls, (std::vector<std::string>{"cleanup", "exit_process 0"}));
}

TEST(WindowEvents, TheCloseButtonAsksTheHandlerAndTheEndIsTold) {
  NamedWindow window("main");
  std::vector<std::string> seen;
  bool refuse = false;
  Handlers handlers;
  handlers.on_window_event = [&](Window& target, WindowEvent& event) {
    seen.push_back(target.label() + (event.kind() == WindowEventKind::close_requested ? " close" : " destroyed"));
    if (refuse) event.prevent_close();
  };
  EXPECT_TRUE(close_allowed(window, handlers));
  refuse = true;
  EXPECT_FALSE(close_allowed(window, handlers));
  tell_destroyed(window, handlers);
  EXPECT_EQ(seen, (std::vector<std::string>{"main close", "main close", "main destroyed"}));
  EXPECT_TRUE(close_allowed(window, Handlers{})) << "nobody to refuse";
}

}  // namespace
}  // namespace korvel::ui
