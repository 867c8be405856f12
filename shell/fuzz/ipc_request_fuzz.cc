// Fuzz target of the request channel: arbitrary bytes become the pending
// request and the documents the panel and the bot keep beside it, one poller
// cycle runs on them, and the same request also goes through the pipeline
// under the Windows path rules. The target aborts when anything crashes or
// when a file appears, changes or disappears anywhere but in the places the
// poller owns (the claimed request in `supervisor`, results in
// `supervisor/action_results`).
//
// Input layout: parts separated by NUL bytes, in this order (a missing part
// means the file does not exist); "@UD@" and "@APP@" in a part stand for the
// user-data root and the application root of the run:
//   0 supervisor/switch_request.json      5 supervisor/rollback_plan.json
//   1 supervisor/operation_lock.json      6 backups/b1/backup_manifest.json
//   2 staging/update_plan.json            7 supervisor/bot_activity.json
//   3 staging/manifest.json               8 logs/service.pid
//   4 staging/staging_status.json         9 the output of a task-list command
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/requests/bot_activity.h"
#include "korvel/requests/poller.h"
#include "korvel/requests/claim.h"
#include "korvel/requests/pipeline.h"
#include "korvel/process/tasklist_output.h"

namespace fs = std::filesystem;

namespace {

constexpr double kNow = 1718000000.5;

const char* const kInputFiles[] = {
    "supervisor/switch_request.json", "supervisor/operation_lock.json", "staging/update_plan.json",
    "staging/manifest.json",          "staging/staging_status.json",    "supervisor/rollback_plan.json",
    "backups/b1/backup_manifest.json", "supervisor/bot_activity.json",  "logs/service.pid",
};

// Files that every run starts with: a package, an installed version and a
// second backup folder with links inside, so that hashing, the version switch
// and the link walk are reached.
const std::map<std::string, std::string> kFixedFiles = {
    {"staging/pkg.zip", "tarnbo package\n"},
    {"backups/b1/data/app.db", "sqlite"},
    {"runtime/versions/next/panel_app.py", "print('panel')\n"},
};

struct Sandbox {
  fs::path root;
  fs::path ud;
  fs::path app;
};

const Sandbox& sandbox() {
  static const Sandbox box = [] {
    std::string pattern = (fs::temp_directory_path() / "korvel-ipc-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path root = pattern;
    return Sandbox{root, root / "ud", root / "app"};
  }();
  return box;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string with_roots(std::string_view part, const std::string& ud, const std::string& app) {
  std::string text(part);
  for (const auto& [token, value] : {std::pair<std::string_view, const std::string&>{"@UD@", ud}, {"@APP@", app}}) {
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
      text.replace(at, token.size(), value);
    }
  }
  return text;
}

// Parts that name files, and the task-list output after them.
constexpr std::size_t kTasklistPart = std::size(kInputFiles);

std::vector<std::string_view> split_parts(std::string_view input) {
  std::vector<std::string_view> parts;
  while (parts.size() <= kTasklistPart) {
    const std::size_t end = input.find('\0');
    parts.push_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return parts;
}

// Every regular file and link below `folder`, relative, with its content (a
// link's content is its target).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), folder).generic_string();
    if (it->is_symlink()) {
      files[name] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      files[name] = read_bytes(it->path());
    }
  }
  return files;
}

[[noreturn]] void violation(const std::string& what) {
  std::fprintf(stderr, "request channel fuzz: %s\n", what.c_str());
  std::abort();
}

bool owned_by_poller(const std::string& name) {
  return name.starts_with("supervisor/switch_request.processing.") ||
         (name.starts_with("supervisor/action_results/") &&
          name.find('/', std::string_view("supervisor/action_results/").size()) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Sandbox& box = sandbox();
  std::error_code ignored;
  fs::remove_all(box.ud, ignored);
  fs::remove_all(box.app, ignored);
  fs::create_directories(box.ud);
  fs::create_directories(box.app);
  for (const auto& [name, content] : kFixedFiles) write_bytes(box.ud / name, content);
  fs::create_directories(box.ud / "backups" / "b2");
  fs::create_symlink("../../staging/pkg.zip", box.ud / "backups" / "b2" / "inside", ignored);
  fs::create_symlink("../../../..", box.ud / "backups" / "b2" / "outside", ignored);

  const std::string ud = box.ud.string();
  const std::string app = box.app.string();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (const std::string_view part : split_parts(input)) parts.push_back(with_roots(part, ud, app));
  for (std::size_t i = 0; i < parts.size() && i < kTasklistPart; ++i) {
    write_bytes(box.ud / kInputFiles[i], parts[i]);
  }
  const auto before = snapshot(box.root);

  const korvel::BotActivityProbe probe{[] { return kNow; }, [](std::uint32_t pid) { return pid == 4242; }};
  korvel::IpcPollerOptions options;
  options.layout = korvel::DesktopLayout{.app_root = app, .user_data_root = ud};
  options.clock = [] { return kNow; };
  options.request_environment = {korvel::kNativePathStyle, [] { return kNow; },
                                 [&](std::string_view root) { return korvel::evaluate_bot_activity(root, probe); }};
  options.report_error = [](const std::string&) {};
  korvel::poll_ipc_request_once(options);

  // The same request under the Windows rules, with Windows roots: only
  // lexical checks and reads can follow.
  if (!parts.empty()) {
    if (const auto request = korvel::parse_request_text(parts[0])) {
      const auto context = korvel::build_request_context(*request, "C:\\Program Files\\Tarnbo",
                                                         "C:\\Users\\u\\AppData\\Roaming\\KorvelTendly");
      const korvel::RequestEnvironment windows{korvel::PathStyle::Windows, [] { return kNow; },
                                               [](std::string_view) { return std::string("idle"); }};
      korvel::execute_request_logic(context, *request, windows);
    }
  }

  if (parts.size() > kTasklistPart) {
    korvel::tasklist_output_lists_pid(parts[kTasklistPart], 4242);
  }

  // Only the request file may have gone, and only poller-owned files appeared.
  const auto after = snapshot(box.root);
  for (const auto& [name, content] : before) {
    const auto it = after.find(name);
    if (name == "ud/supervisor/switch_request.json") continue;
    if (it == after.end()) violation("removed " + name);
    if (it->second != content) violation("changed " + name);
  }
  for (const auto& [name, content] : after) {
    if (before.contains(name)) continue;
    if (!name.starts_with("ud/") || !owned_by_poller(name.substr(3))) violation("wrote " + name);
  }
  return 0;
}
