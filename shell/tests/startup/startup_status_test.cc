/*
 * Pins the exact text of the scripts that the start-up evaluates in the page, since the page's
 * functions receive their arguments through that text alone.
 */
#include "startup_status.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(StartupStatusScript, CallsThePageFunctionOnlyWhereItExists) {
  struct Case {
    const char* text;
    const char* script;
  };
  // The last case shows the escaping: quotes, the line break and the backslash are escaped as in
  // JSON, while the slash in the closing tag passes through unchanged.
  const Case cases[] = {
      {"正在等待本地后台服务就绪... 第 3 次检查",
       R"(window.__korvelStartupSetStatus && window.__korvelStartupSetStatus("正在等待本地后台服务就绪... 第 3 次检查");)"},
      {"", R"(window.__korvelStartupSetStatus && window.__korvelStartupSetStatus("");)"},
      {"say \"hi\"\n</script>\\",
       R"(window.__korvelStartupSetStatus && window.__korvelStartupSetStatus("say \"hi\"\n</script>\\");)"},
  };
  for (const auto& c : cases) EXPECT_EQ(startup_status_script(c.text), c.script);
}

TEST(StartupErrorScript, SendsTheErrorObjectWithItsKeysInOrder) {
  EXPECT_EQ(startup_error_script("operator runtime not found", "/home/u/.local/share/KorvelTendly/logs/supervisor.log"),
            "window.__korvelStartupSetError && window.__korvelStartupSetError("
            R"({"error":"operator runtime not found","logPath":"/home/u/.local/share/KorvelTendly/logs/supervisor.log",)"
            R"("hint":"不要重复打开应用；请先查看 supervisor.log，确认 Panel 后台是否启动成功。"});)");
}

TEST(StartupErrorObject, PathBytesWithoutUtf8FormBecomeReplacementCharacters) {
  // Two stray bytes give two replacement characters, EF BF BD each, not one for the pair. The
  // expected text is split because hex escapes have no effect inside a raw string.
  EXPECT_EQ(startup_error_object("e", "/data/\xff\xfe/logs/supervisor.log"),
            R"({"error":"e","logPath":"/data/)"
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            R"(/logs/supervisor.log","hint":"不要重复打开应用；请先查看 supervisor.log，确认 Panel 后台是否启动成功。"})");
}

}  // namespace
}  // namespace korvel
