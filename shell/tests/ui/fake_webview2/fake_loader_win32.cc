// The stand-in runtime as a WebView2Loader.dll: put beside korvel_operator.exe
// it is found and used like the real loader, so the program's tests under
// wine run the whole start-up with a window, a "page" and the tray.
//
// KORVEL_FAKE_WEBVIEW2_LOG names a file that receives one line per event
// (navigations, answered documents, evaluated scripts). The window shows the
// current address in place of the page.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "fake_webview2.h"
#include "wide_text.h"

namespace {

using korvel::fake_webview2::Runtime;
using korvel::ui::win32::widen;

Runtime& runtime() {
  static Runtime* instance = [] {
    auto* created = new Runtime();  // lives as long as the process
    auto state = created->state();
    state->trace = [state](const std::string& line) {
      if (wchar_t path[MAX_PATH]; GetEnvironmentVariableW(L"KORVEL_FAKE_WEBVIEW2_LOG", path, MAX_PATH) > 0) {
        if (FILE* log = _wfopen(path, L"ab")) {
          std::fprintf(log, "%s\n", line.c_str());
          std::fclose(log);
        }
      }
      if (line.rfind("document ", 0) == 0 && state->parent) {
        static HWND label = nullptr;
        const std::wstring text = L"WebView2 stand-in\n" + widen(line.substr(9));
        if (!label) {
          RECT client{};
          GetClientRect(state->parent, &client);
          label = CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER, 0, client.bottom / 3,
                                  client.right, 80, state->parent, nullptr, GetModuleHandleW(nullptr), nullptr);
        } else {
          SetWindowTextW(label, text.c_str());
        }
      }
    };
    return created;
  }();
  return *instance;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    LPCWSTR, LPCWSTR user_data_folder, korvel::webview2::ICoreWebView2EnvironmentOptions*,
    korvel::webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return runtime().create_environment(user_data_folder ? user_data_folder : L"", handler);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(LPCWSTR,
                                                                                                    LPWSTR* version) {
  if (!version) return E_POINTER;
  constexpr wchar_t kVersion[] = L"0.0.1-stand-in";
  *version = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(kVersion)));
  std::copy(std::begin(kVersion), std::end(kVersion), *version);
  return S_OK;
}
