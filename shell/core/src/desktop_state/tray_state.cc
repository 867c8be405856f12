/*
 * Decides which state the tray icon shows, and its wording, from a heartbeat file and a panel
 * state file. read_tray_facts does the reading and notes what it found, including a missing or
 * malformed panel file; decide_tray_state then judges those facts without touching the disk or a
 * clock, since the current time travels inside them. The functions for name, text, tooltip and
 * icon path work from the decided state alone. Bad file content is not reported as an error but
 * ends in a state such as unknown.
 */
#include "korvel/desktop_state/tray_state.h"

#include <cmath>
#include <limits>

#include "korvel/json/json_documents.h"
#include "korvel/json/json_fields.h"
#include "korvel/platform/platform_fs.h"

namespace korvel {
namespace {

// Zero and values that do not fit 32 bits count as no process id; without the upper check the cast
// would turn 4294967296 into 0.
std::optional<std::uint32_t> process_id_field(const Json& document, std::string_view key) {
  const auto value = non_negative_integer_field(document, key);
  if (!value || *value == 0 || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Present and a JSON boolean; anything else makes the document malformed.
std::optional<bool> bool_field(const Json& document, std::string_view key) {
  const auto it = document.find(std::string(key));
  if (it == document.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A timestamp slightly in the future is tolerated, up to max_ahead: now 100 and ts 103 give age
// -3, accepted when max_ahead is at least 3. The finite check refuses NaN and infinite timestamps.
bool age_within(double now, double ts, double max_age, double max_ahead) {
  const double age = now - ts;
  return std::isfinite(age) && age <= max_age && age >= -max_ahead;
}

// The text of a file that must be a plain file (never a link) directly at `path`.
std::optional<std::string> read_plain_file(const std::string& path) {
  const auto kind = entry_kind_nofollow(path);
  if (!kind || *kind != EntryKind::Other) return std::nullopt;
  auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Only the status is required. A missing child_pid or ts stays empty here and is judged by
// decide_tray_state, where no ts means unknown and no child_pid means that no panel file can
// match.
std::optional<HeartbeatFacts> read_heartbeat(const DesktopLayout& layout) {
  const auto text = read_plain_file(layout.heartbeat_file());
  if (!text) return std::nullopt;
  const auto parsed = parse_json_text(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto status = string_field(*parsed, "status");
  if (!status) return std::nullopt;
  HeartbeatFacts facts;
  facts.status = std::move(*status);
  facts.child_pid = process_id_field(*parsed, "child_pid");
  const auto ts = parsed->find("ts");
  if (ts != parsed->end() && ts->is_number()) facts.ts = ts->get<double>();
  return facts;
}

}  // namespace

PanelFacts parse_panel_facts(std::string_view text) {
  PanelFacts facts;
  // The result stays malformed until every field has passed, so a caller gets either a complete
  // set of facts or none, never a mixture of read values and defaults.
  facts.read = PanelStateRead::malformed;
  const auto parsed = parse_json_text(skip_byte_order_marks(text));
  if (!parsed || !parsed->is_object()) return facts;
  const Json& document = *parsed;
  const auto ts = document.find("ts");
  if (ts == document.end() || !ts->is_number() || !std::isfinite(ts->get<double>())) return facts;
  const auto pid = process_id_field(document, "pid");
  const auto running = bool_field(document, "reception_running");
  const auto risk = bool_field(document, "risk_paused");
  const auto verification = bool_field(document, "verification_pending");
  const auto ended = bool_field(document, "authorization_ended");
  const auto waiting = non_negative_integer_field(document, "waiting_for_seller");
  if (!pid || !running || !risk || !verification || !ended || !waiting) return facts;
  facts.read = PanelStateRead::valid;
  facts.pid = pid;
  facts.ts = ts->get<double>();
  facts.reception_running = *running;
  facts.risk_paused = *risk;
  facts.verification_pending = *verification;
  facts.authorization_ended = *ended;
  facts.waiting_for_seller = *waiting;
  return facts;
}

TrayFacts read_tray_facts(const DesktopLayout& layout, double now) {
  TrayFacts facts;
  facts.now = now;
  facts.heartbeat = read_heartbeat(layout);
  const std::string path = layout.desktop_state_file();
  if (!path_exists(path)) {
    const auto kind = entry_kind_nofollow(path);  // a dangling link still is not "missing"
    facts.panel.read = kind ? PanelStateRead::malformed : PanelStateRead::missing;
    return facts;
  }
  // The file may vanish or be replaced after the existence check; a failed read then counts as
  // malformed, not as missing.
  if (const auto text = read_plain_file(path)) {
    facts.panel = parse_panel_facts(*text);
  } else {
    facts.panel.read = PanelStateRead::malformed;
  }
  return facts;
}

TrayState decide_tray_state(const TrayFacts& facts) {
  TrayState state;
  const auto& heartbeat = facts.heartbeat;
  // The heartbeat is judged first because the later steps depend on it: without a recent one,
  // neither its status nor its child_pid says anything about the present.
  if (!heartbeat || !heartbeat->ts ||
      !age_within(facts.now, *heartbeat->ts, kTrayHeartbeatMaxAgeSeconds, kDesktopStateMaxAheadSeconds)) {
    state.kind = TrayStateKind::unknown;
    return state;
  }
  if (heartbeat->status == "failed") {
    state.kind = TrayStateKind::panel_failed;
    return state;
  }
  const PanelFacts& panel = facts.panel;
  // The process id is compared before the age, so a file left by an earlier panel means starting,
  // not unknown: with pid 400 in the file and child_pid 512 in the heartbeat, the new panel has
  // not written its own state yet.
  if (panel.read == PanelStateRead::missing ||
      (panel.read == PanelStateRead::valid && panel.pid != heartbeat->child_pid)) {
    state.kind = TrayStateKind::panel_starting;
    return state;
  }
  if (panel.read == PanelStateRead::malformed ||
      !age_within(facts.now, panel.ts, kDesktopStateMaxAgeSeconds, kDesktopStateMaxAheadSeconds)) {
    state.kind = TrayStateKind::unknown;
    return state;
  }
  // Set only once the panel facts are accepted, so the unknown, starting and failed states carry
  // no count from a file that was not believed.
  state.waiting_for_seller = panel.waiting_for_seller;
  // The order is the priority when several flags are set: ended authorization hides a pause, and a
  // pause hides whether reception runs. With both pause flags set, the reason given is "risk".
  if (panel.authorization_ended) {
    state.kind = TrayStateKind::authorization_ended;
  } else if (panel.risk_paused || panel.verification_pending) {
    state.kind = TrayStateKind::marketplace_paused;
    state.pause_reason = panel.risk_paused ? "risk" : "verification";
  } else if (panel.reception_running) {
    state.kind = TrayStateKind::reception_running;
  } else {
    state.kind = TrayStateKind::reception_stopped;
  }
  return state;
}

// These names are also the icon file names (see tray_icon_path), so renaming one means renaming
// its image. The return after the switch covers a value outside the enumeration.
std::string_view tray_state_name(TrayStateKind kind) {
  switch (kind) {
    case TrayStateKind::panel_starting: return "panel_starting";
    case TrayStateKind::panel_failed: return "panel_failed";
    case TrayStateKind::reception_running: return "reception_running";
    case TrayStateKind::reception_stopped: return "reception_stopped";
    case TrayStateKind::marketplace_paused: return "marketplace_paused";
    case TrayStateKind::authorization_ended: return "authorization_ended";
    case TrayStateKind::unknown: return "unknown";
  }
  return "unknown";
}

std::string tray_state_text(const TrayState& state) {
  switch (state.kind) {
    case TrayStateKind::panel_starting: return "后台服务启动中";
    case TrayStateKind::panel_failed: return "后台服务启动失败";
    case TrayStateKind::reception_running: return "自动接待运行中";
    case TrayStateKind::reception_stopped: return "自动接待已停止";
    case TrayStateKind::marketplace_paused:
      // Any reason other than "risk" reads as waiting for verification.
      return state.pause_reason == "risk" ? "Korvel已暂停店铺（风控）" : "Korvel已暂停店铺（等待安全验证）";
    case TrayStateKind::authorization_ended: return "Korvel授权已失效，请重新扫码授权";
    case TrayStateKind::unknown: return "状态未知";
  }
  return "状态未知";
}

std::string tray_tooltip(std::string_view product_name, const TrayState& state) {
  std::string text(product_name);
  text += " · ";
  text += tray_state_text(state);
  // With two waiting conversations and reception running, the text is "<product> · 自动接待运行中 · 2
  // 个会话等待人工回复"; at zero the last part is left out.
  if (state.waiting_for_seller > 0) {
    text += " · ";
    text += std::to_string(state.waiting_for_seller);
    text += " 个会话等待人工回复";
  }
  return text;
}

std::string tray_icon_path(TrayStateKind kind) {
  return "icons/tray/" + std::string(tray_state_name(kind)) + ".png";
}

}  // namespace korvel
