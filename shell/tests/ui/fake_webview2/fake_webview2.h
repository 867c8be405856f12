#pragma once
// A stand-in for the WebView2 runtime that implements the same COM
// interfaces (korvel/ui/webview2.h), for the Win32 backend's tests under wine,
// where no WebView2 runtime exists. It answers asynchronously on the calling
// thread's message loop like the real runtime, keeps what the host did
// (navigations, answered resources, scripts, posted messages) and lets the
// test play the page: post a web message, ask for a resource, call
// window.close(), ask for a new window.
//
// It does not run JavaScript: a script added for document creation is
// recorded for each document, and an evaluated script is recorded against the
// document it reached.
#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel/ui/webview2.h"

namespace korvel::fake_webview2 {

struct Response {
  std::string uri;
  int status = 0;
  std::string reason;
  std::string headers;
  std::string body;
};

struct Document {
  std::string uri;
  std::optional<Response> response;  // set when the host answered the request
  int bridge_scripts = 0;            // document-created scripts that ran in it
};

struct Script {
  std::string document_uri;
  std::string text;
  DWORD thread = 0;  // thread that handed it to the web view
};

struct NavigationRecord {
  std::string uri;
  bool cancelled = false;
};

// What the host did, and the knobs of the fake. Shared by the fake objects.
struct State {
  std::mutex mutex;
  // Knobs.
  HRESULT environment_result = S_OK;  // S_OK, or the error the environment is created with
  HRESULT controller_result = S_OK;
  // Records.
  std::wstring user_data_folder;
  HWND parent = nullptr;
  RECT bounds{};
  bool visible = false;
  bool closed = false;
  int focus_moves = 0;
  std::vector<std::pair<std::string, int>> filters;
  std::vector<std::string> document_scripts;
  std::vector<NavigationRecord> navigations;
  std::vector<Document> documents;
  std::vector<Script> scripts;
  std::vector<std::string> posted_json;
  std::vector<DWORD> posted_threads;
  std::string source;  // current document
  bool scripts_enabled = false;
  bool web_messages_enabled = false;
  bool host_objects_allowed = true;
  bool devtools_enabled = true;

  // Optional: called with each event line, for a log the test reads.
  std::function<void(const std::string&)> trace;
};

// The runtime: creates environments on the calling thread.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  std::shared_ptr<State> state() const { return state_; }

  // CreateCoreWebView2EnvironmentWithOptions's work.
  HRESULT create_environment(const std::wstring& user_data_folder,
                             webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

  // The page, played by the test (each runs on the calling thread, at once).
  // Posts `text` with chrome.webview.postMessage from the current document.
  bool page_posts_message(const std::string& text);
  // The current document asks for `uri`; the host's answer, if any.
  std::optional<Response> page_requests(const std::string& uri);
  // The page calls window.close().
  bool page_closes_window();
  // The page opens a window; true when the host handled (refused) it.
  bool page_opens_window(const std::string& uri);
  // The page navigates itself (location.replace and the like).
  bool page_navigates(const std::string& uri);

  struct Impl;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::fake_webview2
