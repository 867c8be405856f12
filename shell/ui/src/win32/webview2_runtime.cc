// Finding the WebView2 runtime at run time, without the SDK's static loader.
#include <windows.h>

#include <string>

#include "korvel/ui/win32_app.h"
#include "wide_text.h"

namespace korvel::ui {
namespace {

using webview2::CreateEnvironmentWithOptionsFn;
using webview2::GetAvailableBrowserVersionStringFn;
using webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

// EdgeUpdate's client id of the Evergreen WebView2 runtime.
constexpr wchar_t kRuntimeClientsKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t kLoaderName[] = L"WebView2Loader.dll";

// Grows the buffer until the path fits. GetModuleFileNameW returns the length without the
// terminator on success but the full buffer size when it cut the path short, so with 260
// characters a result of 260 means another try with 520. "C:\Tools\app.exe" gives "C:\Tools"; a
// failed call gives an empty string.
std::wstring program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Asks for the size first, then for the data. The result is empty when the key or value is missing
// or has another type than REG_SZ, so callers need a single check.
std::wstring read_registry_text(HKEY root, const wchar_t* key, const wchar_t* name, REGSAM view) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) return {};
  DWORD type = 0;
  DWORD bytes = 0;
  std::wstring value;
  if (RegQueryValueExW(opened, name, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS && type == REG_SZ &&
      bytes >= sizeof(wchar_t)) {
    // The byte count normally includes the terminator: "1.2" is stored as 8 bytes, becomes 4
    // characters, and loses its trailing null below. The registry does not promise a terminator,
    // hence the loop instead of a fixed subtraction.
    value.resize(bytes / sizeof(wchar_t));
    if (RegQueryValueExW(opened, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes) !=
        ERROR_SUCCESS) {
      value.clear();
    }
    while (!value.empty() && value.back() == L'\0') value.pop_back();
  }
  RegCloseKey(opened);
  return value;
}

// The loader beside the program: it finds an installed Evergreen runtime (or
// a fixed-version one named by the environment) by itself.
std::expected<WebView2Runtime, std::string> runtime_through_loader(const std::wstring& loader_path) {
  // LOAD_WITH_ALTERED_SEARCH_PATH makes the system look for the library's own dependencies in its
  // folder first; it needs the absolute path that the caller builds from program_folder().
  HMODULE loader = LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!loader) {
    return std::unexpected(win32::hresult_text(HRESULT_FROM_WIN32(GetLastError()),
                                               "cannot load " + win32::narrow(loader_path)));
  }
  auto create = reinterpret_cast<CreateEnvironmentWithOptionsFn>(
      reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  auto version_of = reinterpret_cast<GetAvailableBrowserVersionStringFn>(
      reinterpret_cast<void*>(GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
  if (!create || !version_of) {
    FreeLibrary(loader);
    return std::unexpected(win32::narrow(loader_path) + " is not a WebView2 loader");
  }
  LPWSTR version = nullptr;
  // A null folder asks for an installed runtime rather than one in a given place. The version
  // string is taken over and freed before the result is checked, so neither outcome leaks it.
  const HRESULT found = version_of(nullptr, &version);
  const std::string version_text = win32::take_co_string(version);
  if (FAILED(found) || version_text.empty()) {
    FreeLibrary(loader);
    return std::unexpected("the Microsoft Edge WebView2 Runtime is not installed (" + win32::narrow(loader_path) +
                           " found no runtime)");
  }
  // The library stays loaded for the life of the process.
  WebView2Runtime runtime;
  runtime.description = win32::narrow(loader_path) + ", runtime " + version_text;
  // Holds just the function's address, which stays valid because the library is freed on failing
  // paths alone. An empty folder is passed as null, which leaves the choice to WebView2.
  runtime.create_environment = [create](const std::wstring& user_data_folder,
                                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    return create(nullptr, user_data_folder.empty() ? nullptr : user_data_folder.c_str(), nullptr, handler);
  };
  return runtime;
}

// Without a loader: the Evergreen runtime's own client library, in the
// version folder under the runtime's registered location.
using CreateInternalFn = HRESULT(STDAPICALLTYPE*)(bool, int runtime_kind, LPCWSTR user_data_folder, IUnknown* options,
                                                  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

std::expected<WebView2Runtime, std::string> runtime_from_registry() {
  struct Place {
    HKEY root;
    REGSAM view;
  };
  // Per machine (the 32-bit view, where the runtime registers on 64-bit
  // Windows too), then per user.
  const Place places[] = {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}, {HKEY_CURRENT_USER, 0}};
  // A place that fails a check is skipped without an error, so an incomplete machine-wide entry
  // still lets the per-user one be tried.
  for (const auto& place : places) {
    const std::wstring version = read_registry_text(place.root, kRuntimeClientsKey, L"pv", place.view);
    if (version.empty() || version == L"0.0.0.0") continue;
    const std::wstring location = read_registry_text(place.root, kRuntimeClientsKey, L"location", place.view);
    if (location.empty()) continue;
#if defined(_M_ARM64) || defined(__aarch64__)
    constexpr wchar_t kArch[] = L"arm64";
#else
    constexpr wchar_t kArch[] = L"x64";
#endif
    const std::wstring client = location + L"\\" + version + L"\\EBWebView\\" + kArch + L"\\EmbeddedBrowserWebView.dll";
    if (!is_file(client)) continue;
    HMODULE library = LoadLibraryExW(client.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) continue;
    auto create = reinterpret_cast<CreateInternalFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "CreateWebViewEnvironmentWithOptionsInternal")));
    if (!create) {
      FreeLibrary(library);
      continue;
    }
    WebView2Runtime runtime;
    runtime.description = win32::narrow(client) + ", runtime " + win32::narrow(version);
    runtime.create_environment = [create](const std::wstring& user_data_folder,
                                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
      return create(true, 0, user_data_folder.empty() ? nullptr : user_data_folder.c_str(), nullptr, handler);
    };
    return runtime;
  }
  return std::unexpected(std::string("the Microsoft Edge WebView2 Runtime is not installed (no ") +
                         win32::narrow(kLoaderName) + " beside the program, no Evergreen runtime registered)");
}

}  // namespace

std::expected<WebView2Runtime, std::string> locate_webview2_runtime() {
  const std::wstring folder = program_folder();
  if (!folder.empty()) {
    const std::wstring loader = folder + L"\\" + kLoaderName;
    // A loader beside the program decides the matter: if it fails to load or finds no runtime, its
    // error is returned and the registry is not tried.
    if (is_file(loader)) return runtime_through_loader(loader);
  }
  return runtime_from_registry();
}

}  // namespace korvel::ui
