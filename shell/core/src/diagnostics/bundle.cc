/*
 * Builds a diagnostics zip from settings, version facts, state files and log tails, with known
 * secret values replaced, and can write it to disk. build_diagnostics_bundle first gathers the
 * secrets to search for, because the Redactor made from them must exist before any content is
 * added. BundleBuilder then takes documents and files one after another, charges each against a
 * shared byte budget and records what became of it, so a file that cannot be included leaves an
 * entry rather than stopping the build. The manifest comes last, as it lists those entries.
 */
#include "korvel/diagnostics/bundle.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "korvel/diagnostics/zip_writer.h"
#include "korvel/json/json_documents.h"
#include "korvel/paths/path_rules.h"
#include "korvel/platform/platform_fs.h"
#include "korvel/state/state_files.h"
#include "korvel/text/utf8_text.h"
#include "korvel/version.h"

namespace korvel {

namespace {

constexpr std::string_view kFormat = "tarnbo-diagnostics/1";
// When less budget than this is left, a log that would need cutting is listed as over_bundle_limit
// instead of being reduced to a scrap.
constexpr std::uint64_t kSmallestLogCut = 4096;

// Going through char8_t makes the library read the bytes as UTF-8; a plain char string would be
// taken in the system's narrow encoding, which on Windows is often another one.
std::filesystem::path fs_path(std::string_view text) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

struct TailRead {
  std::string data;
  bool cut = false;
};

// The last `limit` bytes from the first line start in them (a line cut in
// two could hide part of a secret from the search), or the whole file.
std::optional<TailRead> read_tail(std::string_view path, std::uint64_t limit, bool tail) {
  std::ifstream in(fs_path(path), std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  // tellg reports failure as -1, which the cast below would turn into a huge size.
  if (end < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(end);
  TailRead read;
  std::uint64_t begin = 0;
  std::uint64_t count = size;
  if (size > limit) {
    if (!tail) {
      count = limit + 1;  // enough to see that it is too large
    } else {
      // A file of 10000 bytes with a limit of 4096 is read from offset 5904.
      begin = size - limit;
      count = limit;
      read.cut = true;
    }
  }
  in.seekg(static_cast<std::streamoff>(begin));
  read.data.resize(count);
  in.read(read.data.data(), static_cast<std::streamsize>(count));
  // The file can shrink between measuring and reading. A short read sets eof and fail but not bad,
  // so what was read is kept, trimmed to its real length.
  read.data.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  if (read.cut) {
    // Everything up to the first line break goes, even if the cut happened to fall on a line
    // start. A tail without any line break becomes empty, since it is all part of one cut line.
    const std::size_t newline = read.data.find('\n');
    read.data = newline == std::string::npos ? std::string() : read.data.substr(newline + 1);
  }
  return read;
}

// Collects the bundle's contents and, beside them, one entry for each item offered, whether it was
// included or not. It holds only references to the layout, redactor and limits, which must outlive
// it. Items are served in the order of the calls, so what is added early has first claim on the
// budget.
class BundleBuilder {
 public:
  BundleBuilder(const DesktopLayout& layout, const Redactor& redactor, const BundleLimits& limits)
      : layout_(layout), redactor_(redactor), limits_(limits),
        remaining_(limits.max_bundle_bytes - limits.reserve_bytes) {}

  // The reference returned points into the entries_ array and may dangle after the next record
  // call, so extra fields must be set at once. A null source marks a document made here rather
  // than read from a file.
  Json& record(std::string_view name, std::optional<std::string_view> source, std::string_view status) {
    Json entry = Json::object();
    entry["name"] = std::string(name);
    entry["source"] = source ? Json(std::string(*source)) : Json(nullptr);
    entry["status"] = std::string(status);
    entries_.push_back(std::move(entry));
    return entries_.back();
  }

  void add_document(std::string_view name, const Json& document) {
    // The replace handler puts U+FFFD for invalid UTF-8, where the default handler would throw.
    const Redactor::Outcome outcome = redactor_.redact(document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
    add(name, std::nullopt, outcome.text, "included", std::nullopt, outcome.redactions);
  }

  // `relative` uses '/' separators; the file is found under the user-data root.
  void add_file(std::string_view name, std::string_view relative, bool tail) {
    std::string path = layout_.user_data_root;
    std::size_t start = 0;
    // Rebuilds the path piece by piece with the layout's own separator: "logs/a.log" joins "logs"
    // and then "a.log" to the root. After the last piece start is size + 1, which ends the loop.
    while (start <= relative.size()) {
      std::size_t slash = relative.find('/', start);
      if (slash == std::string_view::npos) slash = relative.size();
      path = join_path(path, relative.substr(start, slash - start), layout_.style);
      start = slash + 1;
    }
    auto kind = entry_kind_nofollow(path);
    if (!kind) {
      // A failed lookup alone does not prove absence; an entry that exists but cannot be examined
      // is listed as unreadable with the reason.
      if (!path_exists(path)) {
        record(name, relative, "missing");
      } else {
        record(name, relative, "unreadable")["error"] = kind.error().message;
      }
      return;
    }
    // A link is only listed, because its target may lie outside the user-data root.
    if (*kind == EntryKind::Link) {
      record(name, relative, "link");
      return;
    }
    if (!is_regular_file(path)) {
      record(name, relative, "unreadable")["error"] = "not a regular file";
      return;
    }
    auto size = file_size(path);
    if (!size) {
      record(name, relative, "unreadable")["error"] = size.error().message;
      return;
    }
    // A log may use no more than the budget still left, whereas a state file has a fixed limit
    // here and meets the budget later, in add.
    const std::uint64_t limit = tail ? std::min(limits_.log_tail_bytes, remaining_) : limits_.max_state_file_bytes;
    // State files are taken whole or not at all, since a cut JSON document could not be parsed.
    if (!tail && *size > limit) {
      record(name, relative, "too_large")["size"] = *size;
      return;
    }
    if (tail && limit < kSmallestLogCut && *size > limit) {
      record(name, relative, "over_bundle_limit")["size"] = *size;
      return;
    }
    std::optional<TailRead> read = read_tail(path, limit, tail);
    if (!read) {
      Json& entry = record(name, relative, "unreadable");
      entry["size"] = *size;
      entry["error"] = "cannot read the file";
      return;
    }
    if (read->data.size() > limit) {  // grew while being read
      record(name, relative, "too_large")["size"] = read->data.size();
      return;
    }
    // A NUL byte means this is not plain text; UTF-16 text with ASCII letters contains them and is
    // left out too.
    if (read->data.find('\0') != std::string::npos) {
      record(name, relative, "binary")["size"] = *size;
      return;
    }
    // Redaction runs before the size is charged, because replacing values changes the length and
    // the budget must count what is really stored.
    const Redactor::Outcome outcome = redactor_.redact(read->data);
    add(name, relative, outcome.text, read->cut ? "cut" : "included", *size, outcome.redactions);
  }

  Json entries() const { return entries_; }
  std::vector<std::pair<std::string, std::string>>& files() { return files_; }

 private:
  void add(std::string_view name, std::optional<std::string_view> source, std::string data, std::string_view status,
           std::optional<std::uint64_t> size, std::size_t redactions) {
    // A refused item costs nothing, so a smaller one can still follow: with 1000 bytes left, 1200
    // are refused and then 600 are taken, leaving 400.
    if (data.size() > remaining_) {
      Json& entry = record(name, source, "over_bundle_limit");
      if (size) entry["size"] = *size;
      return;
    }
    remaining_ -= data.size();
    Json& entry = record(name, source, status);
    // "bytes" is the length stored in the bundle after cutting and redaction, "size" the length of
    // the file on disk.
    entry["bytes"] = data.size();
    if (size) entry["size"] = *size;
    entry["redactions"] = redactions;
    files_.emplace_back(std::string(name), std::move(data));
  }

  const DesktopLayout& layout_;
  const Redactor& redactor_;
  const BundleLimits& limits_;
  // Uncompressed bytes that may still be added. It starts at max_bundle_bytes less reserve_bytes,
  // which leaves room for what is not charged here: the manifest and the zip's own structures. The
  // reserve must not exceed the maximum, as the subtraction is unsigned.
  std::uint64_t remaining_;
  Json entries_ = Json::array();
  std::vector<std::pair<std::string, std::string>> files_;
};

struct NamedFile {
  std::string name;
  double modified;
};

// Regular files and links of a folder, newest first (links are listed, never followed).
std::vector<std::string> newest(std::string_view folder, std::string_view suffix, PathStyle style) {
  std::vector<NamedFile> found;
  auto names = list_directory(folder);
  // A folder that is missing or cannot be listed simply gives no names.
  if (!names) return {};
  for (const std::string& name : *names) {
    if (!suffix.empty() && (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix)) continue;
    const std::string path = join_path(folder, name, style);
    auto kind = entry_kind_nofollow(path);
    if (!kind || *kind == EntryKind::Directory) continue;
    if (*kind != EntryKind::Link && !is_regular_file(path)) continue;
    std::error_code error;
    // Links, and files whose time cannot be read, keep 0 and so sort behind any file modified
    // after 1970.
    double modified = 0;
    if (*kind != EntryKind::Link) {
      const auto time = std::filesystem::last_write_time(fs_path(path), error);
      if (!error) {
        modified = std::chrono::duration<double>(
                       std::chrono::file_clock::to_sys(time).time_since_epoch())
                       .count();
      }
    }
    found.push_back({name, modified});
  }
  std::sort(found.begin(), found.end(), [](const NamedFile& a, const NamedFile& b) {
    // Equal times fall back to the name, so the choice of files does not depend on the listing
    // order.
    return a.modified != b.modified ? a.modified > b.modified : a.name < b.name;
  });
  std::vector<std::string> out;
  for (auto& file : found) out.push_back(std::move(file.name));
  return out;
}

// Cuts the last name and the separators before it: "/opt/app/shell" gives "/opt/app". "/shell"
// keeps its root "/", a bare "shell" gives an empty text, and a path without names is returned
// unchanged.
std::string parent_of(std::string_view path, PathStyle style) {
  const ParsedPath parsed = parse_path(path, style);
  if (parsed.names.empty()) return std::string(path);
  std::size_t cut = path.size();
  while (cut > 0 && !is_path_separator(path[cut - 1], style)) --cut;
  while (cut > 1 && is_path_separator(path[cut - 1], style)) --cut;
  return std::string(path.substr(0, cut));
}

// Gives the document itself or, when it cannot be had, an object with a status, so the versions
// document can be built either way.
Json small_json(std::string_view path) {
  auto size = file_size(path);
  if (!size) return path_exists(path) ? Json{{"status", "unreadable"}} : Json{{"status", "missing"}};
  if (*size > 65536) return Json{{"status", "too_large"}};
  auto document = read_json_file(path, true);
  if (!document) return Json{{"status", "unreadable"}};
  return *document;
}

// The marketplace tokens, only to search for: the file never enters.
std::pair<std::vector<std::string>, std::string> marketplace_tokens(const DesktopLayout& layout) {
  const std::string path = layout.marketplace_tokens_file();
  if (!path_exists(path)) return {{}, "missing"};
  auto document = read_json_file(path, true);
  if (!document || !document->is_object()) return {{}, "unreadable"};
  auto tokens = document->find("tokens");
  if (tokens == document->end() || !tokens->is_object()) return {{}, "unreadable"};
  std::vector<std::string> values;
  // Values that are not strings are skipped; the keys are not searched for.
  for (const auto& [key, value] : tokens->items()) {
    if (value.is_string()) values.push_back(value.get<std::string>());
  }
  return {values, "read"};
}

struct SettingsRead {
  Settings settings;
  Json source;
};

// Failure yields empty settings and a source object saying why, so the bundle is still built and
// settings.json shows the reason.
SettingsRead read_settings(const DesktopLayout& layout, std::uint64_t limit) {
  const std::string path = layout.env_file();
  auto size = file_size(path);
  if (!size) {
    if (!path_exists(path)) return {{}, Json{{"status", "missing"}}};
    return {{}, Json{{"status", "unreadable"}, {"error", size.error().message}}};
  }
  if (*size > limit) return {{}, Json{{"status", "too_large"}}};
  auto text = read_utf8_file(path);
  if (!text) return {{}, Json{{"status", "unreadable"}, {"error", text.error().message}}};
  // Leading byte order marks are dropped, however many there are; one left in place would become
  // part of the first setting's name.
  std::string_view body = *text;
  while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  return {parse_settings_entries(body), Json{{"status", "included"}, {"source", shared_names().user_data_entry("env_file")}}};
}

Json build_info_of(std::string_view folder, PathStyle style) {
  if (folder.empty()) return Json{{"status", "missing"}};
  return small_json(join_path(folder, "build_info.json", style));
}

// Takes the version from the environment's own configuration file, without starting the
// interpreter. The first of the two keys in file order wins, and null means it could not be told.
Json pyvenv_version(std::string_view app_root, PathStyle style) {
  if (app_root.empty()) return nullptr;
  const std::string config = join_path(join_path(app_root, ".venv", style), "pyvenv.cfg", style);
  auto text = read_utf8_file(config);
  if (!text) return nullptr;
  for (const auto& entry : parse_settings_entries(*text)) {
    if (entry.first == "version" || entry.first == "version_info") return entry.second;
  }
  return nullptr;
}

}  // namespace

DiagnosticsFacts host_diagnostics_facts(const RedactionRules& rules, const HostEnv& env) {
  DiagnosticsFacts facts;
  facts.shell_version = std::string(kAppVersion);
  if (auto exe = env.current_exe_path()) facts.executable = *exe;
  facts.os = os_description();
  facts.now = get_timestamp();
  // Only variables named as secret settings are collected. They serve as values to search for,
  // since a secret may come from the environment instead of the settings file.
  for (const std::string& name : rules.secret_settings) {
    if (auto value = env.get_env(name)) facts.environment.emplace_back(name, *value);
  }
  return facts;
}

Result<DiagnosticsBundle> build_diagnostics_bundle(const DesktopLayout& layout, const DiagnosticsFacts& facts,
                                                   const RedactionRules& rules) {
  const BundleLimits& limits = rules.bundle;
  SettingsRead settings = read_settings(layout, limits.max_state_file_bytes);
  auto [tokens, token_state] = marketplace_tokens(layout);
  // The search list joins secrets from the settings file, the environment and the token file. It
  // has to be complete before the Redactor is built, as every later text passes through that one
  // object.
  std::vector<std::string> values = secret_setting_values(settings.settings, facts.environment, rules);
  values.insert(values.end(), tokens.begin(), tokens.end());
  const Redactor redactor(rules, values);
  BundleBuilder bundle(layout, redactor, limits);

  Json settings_document = Json::object();
  settings_document["source"] = settings.source;
  Json shown = Json::object();
  // Settings are redacted one by one here, and add_document then searches the finished text again.
  for (const auto& [name, value] : redacted_settings(settings.settings, redactor)) shown[name] = value;
  settings_document["settings"] = shown;
  bundle.add_document("settings.json", settings_document);

  // Without a known executable the install folder stays empty; the panel folder then becomes null
  // and the build information "missing".
  const std::string install = facts.executable.empty() ? std::string() : parent_of(facts.executable, layout.style);
  Json versions = Json::object();
  versions["shell"] = Json{{"version", facts.shell_version}, {"executable", path_to_text(facts.executable)}};
  versions["launcher"] = Json{{"app_root", path_to_text(layout.app_root)},
                              {"build_info", build_info_of(layout.app_root, layout.style)}};
  versions["panel"] = Json{{"folder", install.empty() ? Json(nullptr) : Json(path_to_text(join_path(install, "panel", layout.style)))}};
  versions["build_info"] = build_info_of(install, layout.style);
  bundle.add_document("versions.json", versions);

  Json platform = Json::object();
  platform["os"] = facts.os;
  // This is the first candidate path, listed without checking that it exists.
  platform["python"] = Json{{"interpreter", layout.app_root.empty() ? Json(nullptr)
                                                                    : Json(path_to_text(layout.interpreter_candidates().front()))},
                            {"version", pyvenv_version(layout.app_root, layout.style)}};
  platform["web_view"] = Json{{"kind", facts.web_view_kind},
                              {"version", facts.web_view_version.empty() ? Json(nullptr) : Json(facts.web_view_version)}};
  bundle.add_document("platform.json", platform);

  // Inside the zip, and for add_file, an entry is named by its path under the
  // user-data root as the shared names spell it ("/"-separated).
  const SharedNames& names = shared_names();
  // The documents and small state files go in ahead of the logs, so large logs cannot use up their
  // share of the budget.
  for (std::string_view name : {"heartbeat_file", "bot_activity_file", "operation_lock_file", "update_helper_result_file"}) {
    const std::string& relative = names.user_data_entry(name);
    bundle.add_file(relative, relative, false);
  }
  const std::vector<std::string> results = newest(layout.action_results_dir(), ".json", layout.style);
  for (std::size_t i = 0; i < results.size() && i < limits.max_action_results; ++i) {
    const std::string relative = names.user_data_entry("action_results_dir") + "/" + results[i];
    bundle.add_file(relative, relative, false);
  }
  // Logs come last and newest first: each tail shrinks to the budget left, so when space runs
  // short it is the older logs that are cut or refused.
  const std::vector<std::string> logs = newest(layout.logs_dir(), "", layout.style);
  for (std::size_t i = 0; i < logs.size() && i < limits.max_log_files; ++i) {
    const std::string relative = names.user_data_entry("logs_dir") + "/" + logs[i];
    bundle.add_file(relative, relative, true);
  }

  Json manifest = Json::object();
  manifest["format"] = kFormat;
  manifest["producer"] = "shell";
  manifest["created_at"] = facts.now;
  manifest["product_version"] = facts.shell_version;
  manifest["user_data_root"] = path_to_text(layout.user_data_root);
  manifest["limits"] = Json{{"max_bundle_bytes", limits.max_bundle_bytes}, {"reserve_bytes", limits.reserve_bytes},
                            {"max_log_files", limits.max_log_files}, {"log_tail_bytes", limits.log_tail_bytes},
                            {"max_state_file_bytes", limits.max_state_file_bytes},
                            {"max_action_results", limits.max_action_results}};
  // This copies the entries, so every add has to happen before it.
  manifest["entries"] = bundle.entries();
  // Counts only logs beyond the number limit: 12 logs with a limit of 10 give 2. A log dropped for
  // its size has an entry of its own.
  manifest["older_logs_not_included"] = logs.size() > limits.max_log_files ? logs.size() - limits.max_log_files : 0;
  manifest["older_action_results_not_included"] =
      results.size() > limits.max_action_results ? results.size() - limits.max_action_results : 0;
  manifest["redaction"] = Json{{"marker", rules.redacted},
                               {"secret_settings", rules.secret_settings},
                               {"values_searched", redactor.values_searched()},
                               {"short_values_not_searched", redactor.short_values()},
                               {"marketplace_token_file", token_state}};
  manifest["not_included"] = Json::array({"secrets/ (marketplace authorisation tokens)",
                                          "data/ (database: conversations, login sessions)",
                                          ".env as written (settings.json holds it with every secret replaced)",
                                          "backups/, staged update packages, runtime/"});

  ZipWriter zip(facts.now);
  for (const auto& [name, data] : bundle.files()) {
    if (auto added = zip.add(name, data); !added) return std::unexpected(added.error());
  }
  // The manifest holds paths and error texts, so it is redacted like the rest. It bypasses the
  // builder's budget and draws on the reserve.
  const std::string manifest_text =
      redactor.redact(manifest.dump(2, ' ', false, Json::error_handler_t::replace) + "\n").text;
  if (auto added = zip.add("manifest.json", manifest_text); !added) return std::unexpected(added.error());
  DiagnosticsBundle out{zip.finish(), std::move(manifest)};
  // The budget counted contents only; this checks the finished archive, manifest and zip
  // structures included, and fails the build if the reserve was not enough.
  if (out.zip.size() > limits.max_bundle_bytes) return fail("diagnostics bundle passed its size limit");
  return out;
}

// Builds the whole bundle in memory before touching the disk, then writes a temporary file and
// moves it over the target, so a failure on the way leaves an existing target as it was.
Result<DiagnosticsBundle> write_diagnostics_bundle(std::string_view output_path, const DesktopLayout& layout,
                                                   const DiagnosticsFacts& facts, const RedactionRules& rules) {
  auto bundle = build_diagnostics_bundle(layout, facts, rules);
  if (!bundle) return bundle;
  const std::string target(output_path);
  const std::string folder = parent_of(target, layout.style);
  // A bare file name has an empty parent and a root is its own parent; neither needs a folder
  // made.
  if (!folder.empty() && folder != target) {
    if (auto made = create_directories(folder); !made) return std::unexpected(made.error());
  }
  // Lying beside the target keeps the final replacement within one folder. A leftover from an
  // interrupted run is overwritten.
  const std::string temporary = target + ".partial";
  auto file = open_for_overwrite(temporary);
  if (!file) return std::unexpected(file.error());
  auto written = write_all(*file, bundle->zip);
  // The data is flushed before the replacement, so the target name does not come to stand for
  // content that is not yet on disk.
  if (written) written = flush_to_disk(*file);
  // The file is closed before it is removed or moved, as Windows can refuse both while a handle is
  // open.
  file->reset();
  if (!written) {
    remove_file_quietly(temporary);
    return std::unexpected(written.error());
  }
  if (auto moved = replace_file_durably(temporary, target); !moved) {
    remove_file_quietly(temporary);
    return std::unexpected(moved.error());
  }
  return bundle;
}

}  // namespace korvel
