/*
 * Turns notification files found in one folder into a few grouped desktop notices.
 * claim_panel_notifications removes the files and parses them into events; NotificationPacer::add
 * collects events by kind, and due hands out the groups that may be shown now, each folded into
 * one notice by summarise_group. Between calls the pacer keeps the waiting groups and the time
 * each kind was last shown, so add and due must be given times from the same clock as the events'
 * created_at.
 */
#include "korvel/desktop_state/notifications.h"

#include <algorithm>
#include <cmath>

#include "korvel/json/json_documents.h"
#include "korvel/json/json_fields.h"
#include "korvel/paths/path_rules.h"
#include "korvel/platform/platform_fs.h"

namespace korvel {
namespace {

bool known_kind(std::string_view kind) {
  return kind == kNotifyHandover || kind == kNotifyBusinessAlert || kind == kNotifyMarketplacePause ||
         kind == kNotifyAuthorizationEnded;
}

// At most `limit` characters (code points) of valid UTF-8 text; control
// characters other than line breaks become spaces.
std::string clean_text(std::string_view text, std::size_t limit) {
  // Steps one code point at a time by its lead byte, so no character is split; this relies on the
  // text being valid UTF-8. The limit is tested only when another character follows: with limit 3,
  // "abc" stays as it is and "abcd" becomes "abc…", four characters in all.
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (characters == limit) {
      out += "…";
      break;
    }
    if (lead < 0x20 && lead != '\n') {
      out += ' ';
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
    ++characters;
  }
  return out;
}

// Something must stand before the suffix: a file named just ".json" has size 5 and is refused.
bool ends_with_json(std::string_view name) { return name.size() > 5 && name.ends_with(".json"); }

}  // namespace

std::optional<PanelNotification> parse_panel_notification(std::string_view text) {
  const auto parsed = parse_json_text(skip_byte_order_marks(text));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& document = *parsed;
  auto kind = string_field(document, "kind");
  auto title = string_field(document, "title");
  auto body = string_field(document, "body");
  if (!kind || !known_kind(*kind) || !title || title->empty() || !body) return std::nullopt;
  std::string conversation;
  // An absent or null id means no conversation and leaves the text empty, while an id of another
  // type or of more than 200 bytes rejects the whole notification.
  if (has_field(document, "conversation_id") && !document["conversation_id"].is_null()) {
    auto id = string_field(document, "conversation_id");
    if (!id || id->size() > 200) return std::nullopt;
    conversation = std::move(*id);
  }
  const auto created = document.find("created_at");
  if (created == document.end() || !created->is_number() || !std::isfinite(created->get<double>())) {
    return std::nullopt;
  }
  return PanelNotification{std::move(*kind), clean_text(*title, kNotifyTitleMaxChars),
                           clean_text(*body, kNotifyBodyMaxChars), std::move(conversation),
                           created->get<double>()};
}

ClaimedNotifications claim_panel_notifications(const DesktopLayout& layout) {
  ClaimedNotifications claimed;
  const std::string folder = layout.desktop_notifications_dir();
  const auto kind = entry_kind_nofollow(folder);
  if (!kind || *kind != EntryKind::Directory) return claimed;  // none yet, or not a real folder
  auto names = list_directory(folder);
  if (!names) return claimed;
  // Name order becomes the order of the valid events. summarise_group takes the last event as the
  // newest, which holds only if the file names sort by time.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (!ends_with_json(name)) continue;
    const std::string path = join_path(folder, name);
    const auto entry = entry_kind_nofollow(path);
    // Other is neither a link nor a directory, so such entries are skipped and stay in the folder.
    if (!entry || *entry != EntryKind::Other) continue;
    const auto text = read_utf8_file(path);
    // Deletion comes before any look at the content, so an unreadable or malformed file is counted
    // as invalid and then gone, instead of turning up again at the next claim.
    remove_file_quietly(path);
    if (!text) {
      ++claimed.invalid;
      continue;
    }
    if (auto notification = parse_panel_notification(*text)) {
      claimed.valid.push_back(std::move(*notification));
    } else {
      ++claimed.invalid;
    }
  }
  return claimed;
}

ShownNotification summarise_group(std::string_view kind, const std::vector<PanelNotification>& events) {
  ShownNotification shown;
  shown.kind = std::string(kind);
  shown.count = static_cast<int>(events.size());
  if (events.empty()) return shown;
  const PanelNotification& newest = events.back();
  shown.target = newest.conversation_id;
  if (events.size() == 1) {
    shown.title = newest.title;
    shown.body = newest.body;
    return shown;
  }
  // Two or more events share one notice that opens the newest event's conversation. Three
  // handovers give the title "3 位买家等待人工回复"; a kind without a counting title keeps the newest
  // event's own.
  const std::string count = std::to_string(events.size());
  if (kind == kNotifyHandover) {
    shown.title = count + " 位买家等待人工回复";
  } else if (kind == kNotifyBusinessAlert) {
    shown.title = count + " 条业务提醒";
  } else {
    shown.title = newest.title;
  }
  shown.body = "最新：" + newest.body;
  return shown;
}

bool NotificationPacer::add(const PanelNotification& event, double now) {
  // The negated comparison also refuses a NaN age. An event dated after now has a negative age and
  // is accepted.
  if (!(now - event.created_at <= kNotifyMaxAgeSeconds)) return false;
  auto group = std::ranges::find_if(groups_, [&](const Group& g) { return g.kind == event.kind; });
  if (group == groups_.end()) {
    // The gathering time starts when the first event of a kind arrives; later ones join the group
    // without extending it.
    groups_.push_back(Group{event.kind, {event}, now});
  } else {
    group->events.push_back(event);
  }
  return true;
}

std::vector<ShownNotification> NotificationPacer::due(double now) {
  std::vector<ShownNotification> shown;
  for (auto it = groups_.begin(); it != groups_.end();) {
    auto last = std::ranges::find_if(last_shown_, [&](const auto& entry) { return entry.first == it->kind; });
    const bool gathered = now - it->first_at >= kNotifyGatherSeconds;
    // A paused group stays and keeps collecting. Were the gathering time 10 s and the pause 60 s,
    // a group begun at 100 whose kind was last shown at 70 would be gathered at 110 but shown only
    // from 130.
    const bool paused = last != last_shown_.end() && now - last->second < kNotifyKindPauseSeconds;
    if (!gathered || paused) {
      ++it;
      continue;
    }
    shown.push_back(summarise_group(it->kind, it->events));
    if (last == last_shown_.end()) {
      last_shown_.emplace_back(it->kind, now);
    } else {
      last->second = now;
    }
    it = groups_.erase(it);
  }
  return shown;
}

}  // namespace korvel
