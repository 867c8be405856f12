/*
 * Runs a request through ordered gates and hands it to the handler for its action. Envelope, root,
 * action, lock and payload paths are checked in that order, then bot activity may defer the
 * request. The first gate that refuses ends the run, and the steps gathered so far travel with the
 * result. The environment supplies path rules, clock and bot verdict, so the gates themselves do
 * not depend on the host.
 */
#include "korvel/requests/pipeline.h"

#include <array>
#include <utility>

#include "korvel/json/json_fields.h"
#include "korvel/paths/desktop_layout.h"
#include "korvel/requests/bot_activity.h"
#include "korvel/requests/operation_lock.h"
#include "korvel/requests/actions.h"
#include "korvel/state/state_files.h"
#include "korvel/paths/path_rules.h"
#include "korvel/paths/path_safety.h"

namespace korvel {
namespace {

enum class Action { get_status, restart_panel, shutdown_panel, switch_version, apply_update, restore_backup };

// Ties an action's name in the request to its enum value and its lock rule, so that lookup and
// lock policy cannot drift apart.
struct ActionEntry {
  std::string_view name;
  Action action;
  bool requires_lock;
};

// A new action needs an entry here and a case in the dispatch switch; a name without an entry is
// refused as unknown.
constexpr std::array<ActionEntry, 6> kActionTable{{
    {"restart_panel", Action::restart_panel, true},
    {"restore_backup", Action::restore_backup, true},
    {"switch_version", Action::switch_version, true},
    {"apply_update", Action::apply_update, true},
    {"shutdown_panel", Action::shutdown_panel, false},
    {"get_status", Action::get_status, false},
}};

// Matches the exact name, including case. The pointer refers to the static table and stays valid;
// null means unknown.
const ActionEntry* find_action(std::string_view name) {
  for (const ActionEntry& entry : kActionTable) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Envelope checks, step "validate_request". Returns the failure message.
std::optional<std::string> check_envelope(const RequestContext& context, PathStyle style) {
  if (context.schema_version.empty()) return "Missing or empty schema_version";
  // The literal "unknown" is refused too, so a placeholder id cannot pass as a real one.
  if (context.request_id.empty() || context.request_id == "unknown") return "Missing or empty request_id";
  if (context.action.empty()) return "Missing or empty action";
  if (context.expected_runtime_root.empty()) return "Missing or empty expected_runtime_root";
  // Only absence fails; a pid of 0 is accepted by this check.
  if (!context.expected_panel_pid) return "Missing or empty expected_panel_pid";
  if (!is_absolute_path(context.expected_runtime_root, style)) {
    return "expected_runtime_root must be an absolute path";
  }
  return std::nullopt;
}

// Normalised roots, so that later comparisons do not depend on how the request or the
// configuration spelled them.
struct RootSet {
  std::string expected_root;
  std::string app_root;
  std::string user_data_root;
  std::string versions_root;
};

RootSet compute_root_set(const RequestContext& context, PathStyle style) {
  const std::string& user_data = context.user_data_root;
  return {
      normalize_lexically(context.expected_runtime_root, style),
      normalize_lexically(context.app_root, style),
      normalize_lexically(user_data, style),
      normalize_lexically(user_data_layout(user_data, style).versions_dir(), style),
  };
}

// Null for a missing payload and for one that is not an object, so callers have a single case to
// handle. The pointer leads into the request, which must outlive it.
const Json* payload_of(const Json& request) {
  if (!request.is_object()) return nullptr;
  const auto it = request.find("payload");
  if (it == request.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Path-like payload fields, step "validate_target_version".
std::optional<std::string> check_payload_paths(const Json& payload, const RootSet& roots, PathStyle style) {
  for (const auto& [key, value] : payload.items()) {
    // Other keys pass unexamined, so a new payload field that holds a path must have a name
    // is_path_like_payload_key accepts.
    if (!is_path_like_payload_key(key)) continue;
    if (!value.is_string()) {
      return "Payload 中的路径相关字段 " + key + " 必须是代表路径的字符串";
    }
    const std::string text = value.get<std::string>();
    // The text is taken relative to the expected root and may end up there or in the user-data
    // root.
    if (!check_path_traversal(text, roots.expected_root, roots.user_data_root, style)) {
      return "检测到非法的路径穿越操作: payload['" + key + "']=" + text + " 超出运行目录范围";
    }
  }
  return std::nullopt;
}

}  // namespace

RequestEnvironment system_request_environment() {
  return {kNativePathStyle, [] { return get_timestamp(); },
          [](std::string_view root) { return evaluate_bot_activity(root); }};
}

// An unknown action gives false, which means only that no lock rule exists for it, not that it may
// run.
bool action_requires_operation_lock(std::string_view action) {
  const ActionEntry* entry = find_action(action);
  return entry != nullptr && entry->requires_lock;
}

// Matches by suffix plus two exact names: "update_file" and "update_plan_path" count, "archive"
// counts, "archive_name" does not.
bool is_path_like_payload_key(std::string_view key) {
  return key.ends_with("_path") || key.ends_with("_dir") || key.ends_with("_file") || key == "archive" ||
         key == "staging";
}

ExecutionResult execute_request_logic(const RequestContext& context, const Json& request,
                                      const RequestEnvironment& environment) {
  const PathStyle style = environment.path_style;
  std::vector<StepRecord> steps;

  if (auto failure = check_envelope(context, style)) {
    return fail_step(std::move(steps), "validate_request", std::move(*failure));
  }
  const RootSet roots = compute_root_set(context, style);
  // The expected root must equal one of the three known roots; a folder below one of them is not
  // enough.
  if (!paths_equal(roots.expected_root, roots.app_root, style) &&
      !paths_equal(roots.expected_root, roots.user_data_root, style) &&
      !paths_equal(roots.expected_root, roots.versions_root, style)) {
    return fail_step(std::move(steps), "validate_request",
                     "expected_runtime_root '" + context.expected_runtime_root +
                         "' is not an allowed root directory");
  }

  const ActionEntry* action = find_action(context.action);
  if (action == nullptr) {
    return fail_step(std::move(steps), "validate_action", "unknown action '" + context.action + "'");
  }
  // Known by name yet refused before any lock or payload check, so it gets a different message
  // from an unknown action.
  if (action->action == Action::shutdown_panel) {
    return fail_step(std::move(steps), "validate_action", "unsupported_dry_run (failed_not_implemented)");
  }
  steps.push_back({"validate_request", true, "IPC message contract validation passed"});

  // Comes before the payload checks, so a request without a valid lock fails on the lock even if
  // its paths are bad as well.
  if (action->requires_lock) {
    const std::string lock_file = user_data_layout(roots.user_data_root, style).operation_lock();
    if (auto failure = check_operation_lock(lock_file, context.action, string_field_or_empty(request, "request_id"),
                                            environment.now())) {
      return fail_step(std::move(steps), "check_operation_lock", std::move(*failure));
    }
    steps.push_back({"check_operation_lock", true, "Operation lock check passed"});
  }

  const Json* payload = payload_of(request);
  if (payload != nullptr) {
    if (auto failure = check_payload_paths(*payload, roots, style)) {
      return fail_step(std::move(steps), "validate_target_version", std::move(*failure));
    }
  }

  // Asked late, so a request that is invalid anyway fails at once instead of being deferred. The
  // root is passed as configured, not normalised.
  const std::string bot_status = environment.bot_activity(context.user_data_root);
  steps.push_back({"check_bot_activity", true, "Bot activity status is " + bot_status});
  // Both verdicts defer the request, get_status included. The step above is already recorded as
  // passed, so the result shows the verdict that caused the delay.
  if (bot_status == kBotBusy || bot_status == kBotUnknownRunning) {
    return {std::string(kRequestDeferred), "bot_is_active (" + bot_status + ")", std::move(steps)};
  }

  // The steps move into the handler input here; from this point the local list must not be used.
  // The payload pointer still refers to the caller's request, which lives through the call.
  ActionRequest handler_input{context, payload, roots.expected_root, roots.user_data_root,
                              context.user_data_root, style, std::move(steps)};
  switch (action->action) {
    case Action::get_status:
      return handle_get_status(std::move(handler_input));
    case Action::restart_panel:
      return handle_restart_panel(std::move(handler_input));
    case Action::switch_version:
      return handle_switch_version(std::move(handler_input));
    case Action::apply_update:
      return handle_apply_update(std::move(handler_input));
    case Action::restore_backup:
      return handle_restore_backup(std::move(handler_input));
    // Already refused above; the case keeps the switch complete over the enum.
    case Action::shutdown_panel:
      break;
  }
  // Takes the steps from handler_input, which owns them by now and was not passed on when the
  // switch was left by break.
  return fail_step(std::move(handler_input.steps), "validate_action", "unsupported_dry_run (failed_not_implemented)");
}

ExecutionResult execute_request_logic(const RequestContext& context, const Json& request) {
  return execute_request_logic(context, request, system_request_environment());
}

}  // namespace korvel
