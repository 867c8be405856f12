/*
 * Carries a page's call to a host command and brings the answer back. parse_bridge_message()
 * accepts a message only with the token that bridge_script_with_token() writes into the page's
 * script. The backend then adds the page address, which dispatch_command() checks before it looks
 * up the command. A CommandReply travels with the call and settles it at most once, at the latest
 * when it is destroyed.
 */
#include "korvel/ui/bridge.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <utility>

#include "korvel/ui/app.h"

namespace korvel::ui {
namespace {

// The unsigned char parameter keeps bytes above 127 in the range std::tolower accepts.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct UriParts {
  std::string scheme;     // lower case
  std::string authority;  // as written
};

// Splits "scheme://authority/rest" far enough for the access rule.
std::optional<UriParts> split_uri(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UriParts parts{lower_ascii(uri.substr(0, colon)), {}};
  auto rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  parts.authority = std::string(rest.substr(0, rest.find_first_of("/?#")));
  return parts;
}

// "127.0.0.1" or "127.0.0.1:<digits>", nothing else (no user info).
bool is_loopback_authority(std::string_view authority) {
  constexpr std::string_view kHost = "127.0.0.1";
  if (!authority.starts_with(kHost)) return false;
  auto port = authority.substr(kHost.size());
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  port.remove_prefix(1);
  return std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

bool bridge_allows_page(std::string_view uri) {
  const auto parts = split_uri(uri);
  if (!parts) return false;
  static const auto asset = split_uri(kAssetOrigin);
  if (asset && parts->scheme == asset->scheme && lower_ascii(parts->authority) == lower_ascii(asset->authority)) {
    return true;
  }
  if (parts->scheme == "http") return is_loopback_authority(parts->authority);
  return false;
}

std::string make_bridge_token() {
  std::random_device device;
  std::string token;
  constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) token += kDigits[device() % 16];
  return token;
}

std::string bridge_script_with_token(std::string_view token) {
  constexpr std::string_view kPlaceholder = "@KORVEL_BRIDGE_TOKEN@";
  const EmbeddedFile* file = find_embedded_file(ui_scripts::files(), "bridge.js");
  if (!file) return {};
  std::string script(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size());
  if (const auto at = script.find(kPlaceholder); at != std::string::npos) {
    script.replace(at, kPlaceholder.size(), token);
  }
  return script;
}

CommandReply::CommandReply(Sink sink) : sink_(std::move(sink)) {}

// The exchange leaves the source without a sink, so its destructor does not reject a call that
// this object now has to answer.
CommandReply::CommandReply(CommandReply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}

CommandReply& CommandReply::operator=(CommandReply&& other) noexcept {
  if (this != &other) {
    // The call still owed here is rejected before its sink is replaced, or its page would wait
    // without an answer.
    if (sink_) reject("command returned no answer");
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

CommandReply::~CommandReply() {
  if (sink_) reject("command returned no answer");
}

void CommandReply::resolve(const nlohmann::ordered_json& value) {
  // The sink is taken out before it is called, so a later resolve(), reject() or destructor finds
  // none and does nothing.
  if (auto sink = std::exchange(sink_, nullptr)) sink(true, value.dump());
}

void CommandReply::reject(std::string message) {
  if (auto sink = std::exchange(sink_, nullptr)) sink(false, std::move(message));
}

std::expected<CommandCall, std::string> parse_bridge_message(std::string_view message,
                                                             std::string_view token) {
  // Malformed JSON gives a discarded value, for which is_object() is false, so it leaves by the
  // same return as an array.
  auto doc = nlohmann::ordered_json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::unexpected("bridge message is not a JSON object");
  const auto token_it = doc.find("token");
  if (token.empty() || token_it == doc.end() || !token_it->is_string() ||
      token_it->get_ref<const std::string&>() != token) {
    return std::unexpected("bridge message does not come from this page's bridge");
  }
  const auto cmd_it = doc.find("cmd");
  if (cmd_it == doc.end() || !cmd_it->is_string()) {
    return std::unexpected("bridge message names no command");
  }
  CommandCall call;
  call.name = cmd_it->get<std::string>();
  const auto args_it = doc.find("args");
  // Missing or null args become {}, but other types pass unchanged, so a command can receive an
  // array or a number.
  call.args = (args_it == doc.end() || args_it->is_null()) ? nlohmann::ordered_json::object() : *args_it;
  return call;
}

void dispatch_command(App& app, const CommandTable& commands, CommandCall call, CommandReply reply) {
  if (!bridge_allows_page(call.page_uri)) {
    reply.reject("command " + call.name + " is not available to this page");
    return;
  }
  const auto it = commands.find(call.name);
  if (it == commands.end()) {
    reply.reject("command " + call.name + " not found");
    return;
  }
  it->second(app, call, std::move(reply));
}

}  // namespace korvel::ui
