#pragma once
// The page-to-host bridge: pages call `window.__VARNO__.invoke(name, args)`,
// which returns a promise; the host answers every call exactly once.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvel::ui {

class App;

// True when a page loaded from `uri` may call host commands: the compiled-in
// pages (exactly the origin kAssetOrigin: same scheme and host, no port, no
// user) and pages loaded over http from the host 127.0.0.1 (any port). Every
// other page is refused.
bool bridge_allows_page(std::string_view uri);

// A fresh secret for this run's bridge script (32 hex digits).
std::string make_bridge_token();

// The page side of the bridge (scripts/bridge.js) with `token` filled in;
// empty when the script is not compiled in.
std::string bridge_script_with_token(std::string_view token);

struct CommandCall {
  std::string name;
  nlohmann::ordered_json args;  // an object; {} when the page passed nothing
  std::string page_uri;         // address of the calling page
  std::string window_label;
};

// One answer to one call. Movable, not copyable; answering twice is ignored.
// A reply dropped without an answer rejects the call, so no promise is left
// hanging; a handler that ends the process simply never answers.
class CommandReply {
 public:
  // Receives (true, JSON text of the value) or (false, message).
  using Sink = std::function<void(bool ok, std::string payload)>;

  explicit CommandReply(Sink sink);
  CommandReply(CommandReply&&) noexcept;
  CommandReply& operator=(CommandReply&&) noexcept;
  CommandReply(const CommandReply&) = delete;
  CommandReply& operator=(const CommandReply&) = delete;
  ~CommandReply();

  void resolve(const nlohmann::ordered_json& value);
  void reject(std::string message);
  bool answered() const { return !sink_; }

 private:
  Sink sink_;
};

using CommandHandler = std::function<void(App&, const CommandCall&, CommandReply)>;
using CommandTable = std::map<std::string, CommandHandler, std::less<>>;

// A bridge message as the injected script posts it: a JSON object text
// {"token": ..., "cmd": ..., "args": ...}. Returns the call (name and args) or
// the reason it cannot be served. `token` is the secret of this run's bridge
// script, which only the top-level page holds.
std::expected<CommandCall, std::string> parse_bridge_message(std::string_view message,
                                                             std::string_view token);

// Serves one call: refuses pages outside the access rule, rejects unknown
// names with "command <name> not found", otherwise runs the handler.
void dispatch_command(App& app, const CommandTable& commands, CommandCall call,
                      CommandReply reply);

}  // namespace korvel::ui
