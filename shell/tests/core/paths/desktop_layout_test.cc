/*
 * Checks the shared file of folder, file and interpreter names in three ways: its entries against
 * the layout built from them, the interpreter candidates for both path styles, and the error text
 * for damaged copies. The damaged copies are edited from the built-in text, so the tests follow
 * that file when it grows.
 */
#include "korvel/paths/desktop_layout.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

TEST(SharedNames, TheCompiledInFileNamesEveryEntryOfTheLayout) {
  const SharedNames& names = shared_names();
  EXPECT_EQ(names.user_data_folder, "KorvelTendly");
  EXPECT_EQ(names.source_entry, "operator_desktop.py");
  EXPECT_EQ(names.claimed_request_prefix, "switch_request.processing.");
  // A name with the set-aside prefix also matches the claimed prefix, so code telling the two
  // apart must test for set-aside first.
  EXPECT_TRUE(names.set_aside_request_prefix.starts_with(names.claimed_request_prefix));
  // Each of the layout's user-data paths comes from an entry of the file, and
  // each entry of the file is in the layout's document under its name.
  const DesktopLayout layout = user_data_layout("/data", PathStyle::Posix);
  const Json document = desktop_layout_document(layout);
  // Walks the file's own entries, so a new entry is covered without a change here as long as the
  // layout document carries it.
  for (const auto& [name, relative] : names.user_data) {
    SCOPED_TRACE(name);
    // Has to stop here on a missing name, because the const document below cannot add one on
    // lookup.
    ASSERT_TRUE(document.contains(name));
    EXPECT_EQ(document[name].get<std::string>(), "/data/" + relative);
  }
  // The loop compares the document only; these lines tie the accessor methods to literal paths,
  // one of them in Windows style.
  EXPECT_EQ(layout.heartbeat_file(), "/data/supervisor/supervisor_heartbeat.json");
  EXPECT_EQ(layout.update_request(), "/data/staging/windows_update_request.json");
  EXPECT_EQ(layout.versions_dir(), "/data/runtime/versions");
  EXPECT_EQ(user_data_layout("C:\\Data", PathStyle::Windows).service_pid_file(), "C:\\Data\\logs\\service.pid");
}

TEST(SharedNames, InterpreterCandidatesLieUnderTheApplicationRootUnlessAbsolute) {
  const DesktopLayout posix{.app_root = "/opt/app/KorvelOperator", .user_data_root = {}, .style = PathStyle::Posix};
  // Candidates are joined to the root without being normalised, so "/../" stays in the text. The
  // absolute /usr/bin/python3 replaces the root instead of being put under it. The order is part
  // of the comparison.
  EXPECT_EQ(posix.interpreter_candidates(),
            (std::vector<std::string>{"/opt/app/KorvelOperator/.venv/bin/python",
                                      "/opt/app/KorvelOperator/../.venv/bin/python", "/usr/bin/python3"}));
  const DesktopLayout windows{.app_root = "C:\\App\\KorvelOperator", .user_data_root = {}, .style = PathStyle::Windows};
  EXPECT_EQ(windows.interpreter_candidates(),
            (std::vector<std::string>{"C:\\App\\KorvelOperator\\.venv\\Scripts\\python.exe",
                                      "C:\\App\\KorvelOperator\\..\\.venv\\Scripts\\python.exe"}));
  EXPECT_EQ(shared_names().interpreter(PathStyle::Posix).search_path_name, "python3");
  EXPECT_EQ(shared_names().interpreter(PathStyle::Windows).search_path_name, "python");
}

TEST(SharedNames, ABrokenFileIsRefusedNamingWhatIsWrong) {
  std::string whole(built_in_desktop_layout_text());
  struct Case {
    std::string text;
    std::string message;
  };
  // Replaces the first occurrence of a piece of the good text. If the piece is gone from the file,
  // the EXPECT names it before replace throws for the position npos.
  const auto without = [&](const std::string& from, const std::string& to) {
    std::string text = whole;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Each edit leaves valid JSON with one thing wrong, apart from the first two rows, which are no
  // object at all. In the last row the windows list becomes empty and its old items move to the
  // key "unused", so the brackets still match.
  const Case cases[] = {
      {"not json", "desktop layout: not a JSON object"},
      {"[]", "desktop layout: not a JSON object"},
      {without("\"user_data_folder\"", "\"folder\""), "desktop layout: no text user_data_folder"},
      {without("\"env_file\": \".env\"", "\"env_file\": 1"), "desktop layout: user_data entry env_file is no path"},
      {without("\"restore_targets\": [", "\"restore_targets\": [1, "),
       "desktop layout: restore_targets holds an item that is no name"},
      {without("\"windows\": [", "\"windows\": [], \"unused\": ["),
       "desktop layout: no interpreter candidates for windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto parsed = parse_shared_names(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, c.message);
  }
  // The unedited text parses, so the refusals above come from the edits.
  EXPECT_TRUE(parse_shared_names(whole).has_value());
}

}  // namespace
}  // namespace korvel
