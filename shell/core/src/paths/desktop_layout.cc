/*
 * Turns a JSON text built into the program into the names the shell shares, and builds full paths
 * from them. parse_shared_names checks the text and fills a SharedNames; shared_names() does this
 * once, on first use, and keeps the result until the process ends. The DesktopLayout methods look
 * up a relative entry there and join it under the user data root or the app root, using the
 * separators of the layout's own style. parse_shared_names reports a problem as an Error, but a
 * bad built-in text or an unknown entry name ends the process.
 */
#include "korvel/paths/desktop_layout.h"

#include <cstdio>
#include <cstdlib>

#include "korvel/paths/runtime_paths.h"

namespace korvel {

namespace layout_data {
std::string_view desktop_layout_json();  // generated from panel/utils/desktop_layout.json
}

namespace {

Result<std::string> text_of(const Json& object, std::string_view key) {
  const auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_string() || found->get<std::string>().empty()) {
    return fail("desktop layout: no text " + std::string(key));
  }
  return found->get<std::string>();
}

// An empty array passes and gives an empty vector, so a caller that needs at least one item must
// check for that itself. One empty or non-text item fails the whole list.
Result<std::vector<std::string>> texts_of(const Json& object, std::string_view key) {
  const auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_array()) return fail("desktop layout: no list " + std::string(key));
  std::vector<std::string> out;
  for (const Json& item : *found) {
    if (!item.is_string() || item.get<std::string>().empty()) {
      return fail("desktop layout: " + std::string(key) + " holds an item that is no name");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The result points into `object` and copies nothing, so it must not be used after the parsed
// document is gone.
Result<const Json*> object_of(const Json& object, std::string_view key) {
  const auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_object()) return fail("desktop layout: no object " + std::string(key));
  return &*found;
}

// Joins a "/"-separated relative path under `base`.
std::string join_relative(std::string base, std::string_view relative, PathStyle style) {
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    base = join_path(base, relative.substr(0, slash), style);
    // Without the npos case, slash + 1 would wrap round to 0, `relative` would stay the same and
    // the loop would not end.
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
  }
  return base;
}

// Being noreturn lets user_data_entry end without a return value. The flush comes first because
// abort need not write out buffered output.
[[noreturn]] void broken_build(const std::string& message) {
  std::fprintf(stderr, "Broken build: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

Result<SharedNames> parse_shared_names(std::string_view json_text) {
  // With exceptions turned off, malformed text gives a value that is not an object, so syntax
  // errors and a wrong top-level type end in the same failure.
  const Json document = Json::parse(json_text, nullptr, false);
  if (!document.is_object()) return fail("desktop layout: not a JSON object");
  SharedNames names;
  // Each step fills its field; the first problem is kept and returned.
  std::optional<Error> problem;
  const auto take = [&problem](auto result, auto& field) {
    if (problem) return;
    if (result) {
      field = std::move(*result);
    } else {
      problem = std::move(result.error());
    }
  };
  // The lookups below still run after a problem, because their arguments are evaluated before
  // `take` is entered. Starting each pointer at an empty object gives them something valid to
  // search when a parent object is absent.
  static const Json kNone = Json::object();
  const Json* entries = &kNone;
  const Json* runtime = &kNone;
  const Json* interpreters = &kNone;
  const Json* search_path_names = &kNone;
  take(text_of(document, "user_data_folder"), names.user_data_folder);
  take(object_of(document, "user_data"), entries);
  if (problem) return std::unexpected(*problem);
  for (const auto& [name, relative] : entries->items()) {
    if (!relative.is_string() || relative.get<std::string>().empty()) {
      return fail("desktop layout: user_data entry " + name + " is no path");
    }
    names.user_data.emplace_back(name, relative.get<std::string>());
  }
  take(text_of(document, "claimed_request_prefix"), names.claimed_request_prefix);
  take(text_of(document, "set_aside_request_prefix"), names.set_aside_request_prefix);
  take(text_of(document, "backup_manifest"), names.backup_manifest);
  take(texts_of(document, "restore_targets"), names.restore_targets);
  take(object_of(document, "runtime"), runtime);
  take(text_of(*runtime, "source_entry"), names.source_entry);
  take(text_of(*runtime, "install_source_file"), names.install_source_file);
  take(object_of(document, "runtime_interpreter"), interpreters);
  // `rule` points into `names`, so each pass fills one of its two rules in place. `platform` is
  // used twice as a key: for the candidate list, and inside "search_path_name". "variable" does
  // not depend on the platform and is read into both rules.
  for (auto [platform, rule] : {std::pair{"posix", &names.posix_interpreter},
                                std::pair{"windows", &names.windows_interpreter}}) {
    take(text_of(*interpreters, "variable"), rule->variable);
    take(texts_of(*interpreters, platform), rule->candidates);
    take(object_of(*interpreters, "search_path_name"), search_path_names);
    take(text_of(*search_path_names, platform), rule->search_path_name);
    // texts_of lets an empty list through, but a rule without candidates would leave
    // interpreter_candidates with nothing to offer. An earlier problem is kept in preference to
    // this one.
    if (!problem && rule->candidates.empty()) {
      problem = fail("desktop layout: no interpreter candidates for " + std::string(platform)).error();
    }
  }
  if (problem) return std::unexpected(*problem);
  return names;
}

std::string_view built_in_desktop_layout_text() { return layout_data::desktop_layout_json(); }

const SharedNames& shared_names() {
  // The language runs this initialiser once, even when several threads make the first call
  // together. Later calls return the same object, so references taken from it stay valid while the
  // program runs.
  static const SharedNames names = [] {
    Result<SharedNames> parsed = parse_shared_names(built_in_desktop_layout_text());
    if (!parsed) broken_build(parsed.error().message);
    return std::move(*parsed);
  }();
  return names;
}

// The reference points into this SharedNames and lives as long as it does. A name passed here must
// be a key of "user_data" in the JSON text: a misspelt one is not a recoverable error but aborts.
const std::string& SharedNames::user_data_entry(std::string_view name) const {
  for (const auto& [entry_name, relative] : user_data) {
    if (entry_name == name) return relative;
  }
  broken_build("desktop layout: no user_data entry " + std::string(name));
}

const InterpreterRule& SharedNames::interpreter(PathStyle style) const {
  return style == PathStyle::Windows ? windows_interpreter : posix_interpreter;
}

// An empty user_data_root gives a relative path, since join_path then returns the tail alone.
std::string DesktopLayout::entry(std::string_view name) const {
  return join_relative(user_data_root, shared_names().user_data_entry(name), style);
}
std::string DesktopLayout::env_file() const { return entry("env_file"); }
std::string DesktopLayout::supervisor_dir() const { return entry("supervisor_dir"); }
std::string DesktopLayout::in_supervisor_dir(std::string_view name) const {
  return join_path(supervisor_dir(), name, style);
}
std::string DesktopLayout::heartbeat_file() const { return entry("heartbeat_file"); }
std::string DesktopLayout::shutdown_marker() const { return entry("shutdown_marker"); }
std::string DesktopLayout::switch_request() const { return entry("switch_request_file"); }
std::string DesktopLayout::action_results_dir() const { return entry("action_results_dir"); }
std::string DesktopLayout::action_result(std::string_view request_id) const {
  return join_path(action_results_dir(), std::string(request_id) + ".json", style);
}
std::string DesktopLayout::operation_lock() const { return entry("operation_lock_file"); }
std::string DesktopLayout::rollback_plan() const { return entry("rollback_plan_file"); }
std::string DesktopLayout::bot_activity_file() const { return entry("bot_activity_file"); }
std::string DesktopLayout::desktop_state_file() const { return entry("desktop_state_file"); }
std::string DesktopLayout::desktop_notifications_dir() const { return entry("desktop_notifications_dir"); }
std::string DesktopLayout::logs_dir() const { return entry("logs_dir"); }
std::string DesktopLayout::log_file(std::string_view name) const { return join_path(logs_dir(), name, style); }
std::string DesktopLayout::supervisor_log() const { return entry("supervisor_log_file"); }
std::string DesktopLayout::service_pid_file() const { return entry("service_pid_file"); }
std::string DesktopLayout::mobile_access_log() const { return entry("mobile_access_log_file"); }
std::string DesktopLayout::data_dir() const { return entry("data_dir"); }
std::string DesktopLayout::database_file() const { return entry("database_path"); }
std::string DesktopLayout::staging_dir() const { return entry("staging_dir"); }
std::string DesktopLayout::in_staging_dir(std::string_view name) const {
  return join_path(staging_dir(), name, style);
}
std::string DesktopLayout::update_request() const { return entry("update_request_file"); }
std::string DesktopLayout::update_ack() const { return entry("update_ack_file"); }
std::string DesktopLayout::update_helper_result() const { return entry("update_helper_result_file"); }
std::string DesktopLayout::staging_status() const { return entry("staging_status_file"); }
std::string DesktopLayout::backups_dir() const { return entry("backups_dir"); }
std::string DesktopLayout::versions_dir() const { return entry("versions_dir"); }
std::string DesktopLayout::marketplace_tokens_file() const { return entry("marketplace_tokens_file"); }
// This is the same source_entry that candidate_has_operator_runtime looks for. It is joined in one
// piece, so a '/' inside it stays as written even in Windows style.
std::string DesktopLayout::operator_source_entry() const {
  return join_path(app_root, shared_names().source_entry, style);
}

// Keeps the order of the list in the JSON text. The layout's style picks the rule and also decides
// what counts as absolute: with app_root "/opt/k" in POSIX style, "bin/py" becomes "/opt/k/bin/py"
// while "/usr/bin/py" is left alone.
std::vector<std::string> DesktopLayout::interpreter_candidates() const {
  std::vector<std::string> out;
  for (const std::string& candidate : shared_names().interpreter(style).candidates) {
    out.push_back(is_absolute_path(candidate, style) ? candidate : join_relative(app_root, candidate, style));
  }
  return out;
}

// app_root stays empty, so this layout suits paths under the user data root; operator_source_entry
// and relative interpreter candidates would come out without a root.
DesktopLayout user_data_layout(std::string_view user_data_root, PathStyle style) {
  return DesktopLayout{.app_root = {}, .user_data_root = std::string(user_data_root), .style = style};
}

// Failing to find the app root does not fail the call: the user data paths are usable either way.
// A caller must look at app_root_error before it relies on app_root.
DesktopLayoutResolution resolve_desktop_layout(const HostEnv& env) {
  DesktopLayoutResolution resolution;
  resolution.layout.user_data_root = get_desktop_user_data_root(env);
  if (Result<std::string> app_root = resolve_app_root(env)) {
    resolution.layout.app_root = std::move(*app_root);
  } else {
    resolution.app_root_error = std::move(app_root.error());
  }
  return resolution;
}

Json desktop_layout_document(const DesktopLayout& layout) {
  Json document = Json::object();
  document["app_root"] = layout.app_root;
  document["operator_source_entry"] = layout.operator_source_entry();
  document["root"] = layout.user_data_root;
  // The loop runs last, so a user_data entry named "app_root", "operator_source_entry" or "root"
  // would replace the value set above.
  for (const auto& [name, relative] : shared_names().user_data) document[name] = layout.entry(name);
  return document;
}

}  // namespace korvel
