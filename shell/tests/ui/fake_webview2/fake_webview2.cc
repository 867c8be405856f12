/*
 * Plays the WebView2 runtime inside the host process, so that code written against its COM
 * interfaces can be driven without a browser. Runtime::create_environment leads to an Environment,
 * which in turn creates a Controller and its WebView; both steps are queued on the Dispatcher and
 * reported to the host's handler from the message loop, so the host has to pump messages. The
 * Runtime::page_* calls act as the page and fire the host's registered handlers at once, on the
 * calling thread. What the host does is recorded in the shared State, whose mutex is released
 * before a handler is invoked, so handlers may call back in.
 */
#include "fake_webview2.h"

#include <objbase.h>

#include <deque>
#include <map>

#include "com_ptr.h"
#include "wide_text.h"

namespace korvel::fake_webview2 {
namespace {

using namespace webview2;
using ui::win32::ComPtr;
using ui::win32::narrow;
using ui::win32::widen;

// Allocates with CoTaskMemAlloc because COM callers release returned strings with CoTaskMemFree.
// The extra element is for the terminator: "GET" needs 4 wchar_t.
LPWSTR co_string(const std::string& text) {
  const std::wstring wide = widen(text);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  std::copy(wide.begin(), wide.end(), out);
  out[wide.size()] = L'\0';
  return out;
}

// Supplies identity and lifetime for a COM object with one interface, so the classes below write
// just that interface's own methods. The object must live on the heap, since the last Release
// deletes it.
template <class Interface>
class Object : public Interface {
 public:
  virtual ~Object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    // Asking for a later version of the interface, or for another one, ends in E_NOINTERFACE with
    // a null result.
    if (iid == IID_IUnknown || iid == Interface::iid) {
      *out = static_cast<Interface*>(this);
      // The caller receives a counted reference of its own and has to release it.
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because refs_ no longer exists after delete this.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  // Starts at 1: that reference belongs to whoever called new.
  std::atomic<ULONG> refs_{1};
};

template <class T, class... A>
ComPtr<T> make(A&&... args) {
  // The new object already counts one reference, so it is adopted. Taking a further one here would
  // keep the object alive for good.
  return ComPtr<T>::adopt(new T(std::forward<A>(args)...));
}

// Handlers of one event, by token.
template <class Handler>
class Event {
 public:
  // Tokens count up from 1 and are not reused. After adding two handlers and removing token 1, the
  // next one gets 3, so a stale token cannot remove a newer handler.
  HRESULT add(Handler* handler, EventToken* token) {
    if (!handler || !token) return E_POINTER;
    token->value = ++last_;
    handlers_[last_] = ComPtr<Handler>::share(handler);
    return S_OK;
  }
  HRESULT remove(EventToken token) {
    // Removing an unknown or already removed token does nothing and still reports success.
    handlers_.erase(token.value);
    return S_OK;
  }
  template <class... A>
  void fire(A... args) {
    // Works on a copy because a handler may add or remove handlers while it runs, which would
    // invalidate the loop over the real map. The copy also keeps each handler alive; one removed
    // during the round is still called in it.
    auto copy = handlers_;
    // Handlers run in the order they were added, as the map is sorted by token. Their results are
    // ignored. Pointer arguments are borrowed, so the code that fires must hold the objects until
    // this returns.
    for (auto& [token, handler] : copy) handler->Invoke(args...);
  }
  bool empty() const { return handlers_.empty(); }

 private:
  std::int64_t last_ = 0;
  std::map<std::int64_t, ComPtr<Handler>> handlers_;
};

// Work the runtime does later, on the host's message loop.
class Dispatcher {
 public:
  // Creates a message-only window, which belongs to the constructing thread. Tasks therefore run
  // on that thread, and just while it pumps messages.
  Dispatcher() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    // The plus sign turns the lambda, which captures nothing, into the plain function pointer the
    // window class needs. The object is found through the window's user data instead.
    window_class.lpfnWndProc = +[](HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
      if (message == WM_APP) {
        auto* self = reinterpret_cast<Dispatcher*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        // The user data is null until the constructor has stored its pointer.
        if (self) self->run();
        return 0;
      }
      return DefWindowProcW(hwnd, message, wparam, lparam);
    };
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"KorvelFakeWebView2Dispatcher";
    // A second Dispatcher in the same process fails to register the name again, which does not
    // matter: the class from the first is still there, and each window carries its own object
    // pointer.
    RegisterClassExW(&window_class);
    hwnd_ = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            window_class.hInstance, nullptr);
    // The window keeps this address, so a Dispatcher must stay where it was constructed.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~Dispatcher() {
    // Tasks still queued are dropped unrun after this, so their completion handlers are not
    // called. Windows lets just the creating thread destroy a window, so the Runtime has to be
    // destroyed there too.
    if (hwnd_) DestroyWindow(hwnd_);
  }
  // Returns before the task runs, even on the dispatcher's own thread. The queue has no lock, so
  // calls belong on the thread that owns the window.
  void later(std::function<void()> task) {
    tasks_.push_back(std::move(task));
    PostMessageW(hwnd_, WM_APP, 0, 0);
  }

 private:
  void run() {
    // One message empties the whole queue, including tasks added by the tasks themselves. With two
    // tasks waiting, the first message runs both and the second finds nothing to do.
    while (!tasks_.empty()) {
      // The task leaves the queue before it runs, because it may pump messages and enter run()
      // again; left at the front, it would then run twice.
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }
  HWND hwnd_ = nullptr;
  std::deque<std::function<void()>> tasks_;
};

// Callers release the State mutex first, so the callback may take it or be slow without blocking
// other users of the State.
void trace(State& state, const std::string& line) {
  if (state.trace) state.trace(line);
}

// Scripts, web messages, developer tools and host objects are switched in the State, where a test
// can read them and where they outlast this object. The other five flags live in this object and
// start as true.
class Settings final : public Object<ICoreWebView2Settings> {
 public:
  explicit Settings(std::shared_ptr<State> state) : state_(std::move(state)) {}
  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* v) override { return get(v, state_->scripts_enabled); }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) override { return put(v, state_->scripts_enabled); }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* v) override { return get(v, state_->web_messages_enabled); }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override { return put(v, state_->web_messages_enabled); }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* v) override { return get(v, dialogs_); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) override { return put(v, dialogs_); }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* v) override { return get(v, status_bar_); }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return put(v, status_bar_); }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* v) override { return get(v, state_->devtools_enabled); }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return put(v, state_->devtools_enabled); }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* v) override { return get(v, menus_); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override { return put(v, menus_); }
  HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* v) override { return get(v, state_->host_objects_allowed); }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override { return put(v, state_->host_objects_allowed); }
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* v) override { return get(v, zoom_); }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return put(v, zoom_); }
  HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* v) override { return get(v, error_page_); }
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL v) override { return put(v, error_page_); }

 private:
  HRESULT get(BOOL* out, bool value) {
    if (!out) return E_POINTER;
    *out = value ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT put(BOOL value, bool& slot) {
    std::lock_guard lock(state_->mutex);
    // BOOL is an integer type, so any non-zero value, such as 2, is stored as true.
    slot = value != FALSE;
    return S_OK;
  }
  std::shared_ptr<State> state_;
  bool dialogs_ = true, status_bar_ = true, menus_ = true, zoom_ = true, error_page_ = true;
};

// A request as the page would make it: a GET with no body. The method and content setters accept a
// value and drop it, while a new URI is kept.
class Request final : public Object<ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::string uri) : uri_(std::move(uri)) {}
  // The comma expression fills the result first and then yields S_OK; a null pointer skips both
  // and gives E_POINTER. The getters below follow the same pattern.
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return out ? (*out = co_string(uri_), S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override { return uri_ = narrow(uri), S_OK; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { return out ? (*out = co_string("GET"), S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override { return out ? (*out = nullptr, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }

 private:
  std::string uri_;
};

// The answer a host builds through CreateWebResourceResponse. The host sees it as a COM object;
// the fake turns it into a plain Response with read() once the handlers have run.
class ResponseObject final : public Object<ICoreWebView2WebResourceResponse> {
 public:
  ResponseObject(IStream* content, int status, std::string reason, std::string headers)
      : content_(ComPtr<IStream>::share(content)), status_(status), reason_(std::move(reason)),
        headers_(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
    if (!out) return E_POINTER;
    *out = content_.get();
    // The caller gets its own reference. The content may be null for an answer without a body,
    // hence the check.
    if (*out) (*out)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    content_ = ComPtr<IStream>::share(content);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override { return out ? (*out = status_, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override { return status_ = status, S_OK; }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override {
    return out ? (*out = co_string(reason_), S_OK) : E_POINTER;
  }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override { return reason_ = narrow(reason), S_OK; }

  // Copies the answer into a value that no longer depends on the COM objects, so it can be stored
  // in the State or returned to a test. Without content the body stays empty.
  Response read(const std::string& uri) const {
    Response response{uri, status_, reason_, headers_, {}};
    if (content_) {
      LARGE_INTEGER start{};
      // Rewinds first, because the stream may stand at its end after the host filled it or after
      // an earlier read.
      content_->Seek(start, STREAM_SEEK_SET, nullptr);
      // The body is collected in blocks of 4096 bytes until a read fails or brings nothing. A body
      // of 10000 bytes comes as 4096, 4096 and 1808, followed by an empty read. The byte count has
      // to be tested as well, since a stream may report its end with S_FALSE, which passes
      // SUCCEEDED.
      char buffer[4096];
      ULONG got = 0;
      while (SUCCEEDED(content_->Read(buffer, sizeof(buffer), &got)) && got > 0) response.body.append(buffer, got);
    }
    return response;
  }

 private:
  ComPtr<IStream> content_;
  int status_;
  std::string reason_;
  std::string headers_;
};

// Carries one request to the resource handlers and their answer back. The answer has to be set
// before the handler returns: deferrals are refused, and WebView::answer looks for it straight
// after the event.
class ResourceArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceArgs(std::string uri) : request_(make<Request>(std::move(uri))) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    if (!out) return E_POINTER;
    *out = request_.get();
    (*out)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
    if (!out) return E_POINTER;
    *out = response_.get();
    // Null until a handler has put a response.
    if (*out) (*out)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    // A later call replaces the earlier response, so with several handlers the last one to answer
    // wins. A null response withdraws the answer.
    response_ = ComPtr<ICoreWebView2WebResourceResponse>::share(response);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(WebResourceContext* out) override {
    // Each request is reported as a document, whatever its URI, so a host that tells resource
    // types apart sees just this one.
    return out ? (*out = kResourceContextDocument, S_OK) : E_POINTER;
  }
  // A borrowed pointer without a reference of its own, valid while these arguments live and no
  // other response is put.
  ICoreWebView2WebResourceResponse* response() const { return response_.get(); }

 private:
  ComPtr<ICoreWebView2WebResourceRequest> request_;
  ComPtr<ICoreWebView2WebResourceResponse> response_;
};

// Pairs a message with the address of the page that sent it, which a host can use to decide
// whether to accept it.
class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::string source, std::string text) : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    return out ? (*out = co_string(source_), S_OK) : E_POINTER;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    // A string message arrives as its JSON string literal; not needed here.
    return out ? (*out = co_string("\"\""), S_OK) : E_POINTER;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    return out ? (*out = co_string(text_), S_OK) : E_POINTER;
  }

 private:
  std::string source_;
  std::string text_;
};

// Lets the starting handlers veto a navigation. navigate_now asks cancelled() after they have all
// run, so the last put_Cancel decides.
class StartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit StartingArgs(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return out ? (*out = co_string(uri_), S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return out ? (*out = FALSE, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override { return out ? (*out = FALSE, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return out ? (*out = cancel_, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override { return cancel_ = cancel, S_OK; }
  // The id is fixed, here and in CompletedArgs, so it cannot tell two navigations apart.
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return out ? (*out = 1, S_OK) : E_POINTER; }
  bool cancelled() const { return cancel_ != FALSE; }

 private:
  std::string uri_;
  BOOL cancel_ = FALSE;
};

class CompletedArgs final : public Object<ICoreWebView2NavigationCompletedEventArgs> {
 public:
  explicit CompletedArgs(bool success) : success_(success) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override { return out ? (*out = success_, S_OK) : E_POINTER; }
  // The error status is 0 even for a failed navigation; the success flag is what carries the
  // outcome.
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* out) override { return out ? (*out = 0, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return out ? (*out = 1, S_OK) : E_POINTER; }

 private:
  BOOL success_;
};

// Tells the host that the page wants a new window. The host can mark the request as handled, but
// it cannot supply a web view for it, as put_NewWindow is refused.
class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return out ? (*out = co_string(uri_), S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** out) override { return out ? (*out = nullptr, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override { return handled_ = handled, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return out ? (*out = handled_, S_OK) : E_POINTER; }
  // Reported as a user's action, unlike the navigations above.
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return out ? (*out = TRUE, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override { return E_NOTIMPL; }
  bool handled() const { return handled_ != FALSE; }

 private:
  std::string uri_;
  BOOL handled_ = FALSE;
};

// The filter "abc*" takes "abc" and "abcd" but not "ab". A lone "*" leaves an empty prefix and so
// takes every URI, while an empty filter takes just an empty URI.
bool matches(const std::string& filter, const std::string& uri) {
  // The filters the runtime supports end in "*" or name the URI exactly.
  if (!filter.empty() && filter.back() == '*') return uri.starts_with(filter.substr(0, filter.size() - 1));
  return uri == filter;
}

// The web view has two sides: the COM methods called by the host, and the plain methods through
// which Runtime plays the page. Both meet in the event lists and the State.
class WebView final : public Object<ICoreWebView2> {
 public:
  WebView(std::shared_ptr<State> state, Dispatcher& dispatcher, ICoreWebView2Environment* environment)
      : state_(std::move(state)), dispatcher_(dispatcher), environment_(environment) {}

  // The page, played by the test.
  void navigate_now(const std::string& uri) {
    // The starting event comes first, since its handlers decide whether anything else happens. A
    // cancelled navigation is still recorded and traced, but it asks for no document, raises no
    // completed event and leaves the current address as it was.
    auto args = make<StartingArgs>(uri);
    navigation_starting_.fire(static_cast<ICoreWebView2*>(this), args.get());
    {
      // The lock covers just the update. It must be gone before answer(), which takes it again and
      // then calls host code.
      std::lock_guard lock(state_->mutex);
      state_->navigations.push_back({uri, args->cancelled()});
    }
    trace(*state_, "navigate " + uri + (args->cancelled() ? " cancelled" : ""));
    if (args->cancelled()) return;
    // The State still names the previous page while the handlers produce this answer; the address
    // changes once they are done.
    Document document{uri, answer(uri), 0};
    {
      std::lock_guard lock(state_->mutex);
      // Counts the start-up scripts registered by now, including any added by handlers during this
      // navigation. Those added later do not change the figure for this document.
      document.bridge_scripts = static_cast<int>(state_->document_scripts.size());
      state_->source = uri;
      state_->documents.push_back(document);
    }
    // Untraced when no handler supplied the document. The loader's trace callback recognises the
    // "document " prefix and shows the rest in the window, so the two have to agree.
    if (document.response) {
      trace(*state_, "document " + uri + " " + std::to_string(document.response->status) + " " +
                         std::to_string(document.response->body.size()) + " bytes");
    }
    // A document that no handler answered counts as loaded. Otherwise the status decides: 200 and
    // 399 succeed, 400 and 404 do not.
    auto completed = make<CompletedArgs>(!document.response || document.response->status < 400);
    navigation_completed_.fire(static_cast<ICoreWebView2*>(this), completed.get());
  }
  // Asks the host for a resource as the page would. The result is empty both when no filter covers
  // the URI, in which case the handlers are not called, and when no handler gave a response.
  std::optional<Response> answer(const std::string& uri) {
    bool filtered = false;
    {
      std::lock_guard lock(state_->mutex);
      // The resource context stored with a filter plays no part; the URI alone decides.
      for (const auto& [filter, context] : state_->filters) filtered = filtered || matches(filter, uri);
    }
    if (!filtered) return std::nullopt;
    auto args = make<ResourceArgs>(uri);
    resource_requested_.fire(static_cast<ICoreWebView2*>(this), args.get());
    if (!args->response()) return std::nullopt;
    // The cast relies on the response coming from CreateWebResourceResponse, which creates a
    // ResponseObject. A host's own implementation of the interface must not be put here.
    return static_cast<ResponseObject*>(args->response())->read(uri);
  }
  // Returns false when the host has switched web messages off. True means the message was sent,
  // even if no handler is registered to receive it.
  bool post_from_page(const std::string& text) {
    if (!state_->web_messages_enabled) return false;
    auto args = make<MessageArgs>(current(), text);
    web_message_.fire(static_cast<ICoreWebView2*>(this), args.get());
    return true;
  }
  bool close_from_page() {
    // Reports false when nobody listens, so a test can tell an ignored request from one that was
    // delivered.
    if (window_close_.empty()) return false;
    window_close_.fire(static_cast<ICoreWebView2*>(this), static_cast<IUnknown*>(nullptr));
    return true;
  }
  // Returns whether the host took charge of the address. Nothing is opened or navigated in either
  // case.
  bool open_from_page(const std::string& uri) {
    auto args = make<NewWindowArgs>(uri);
    new_window_.fire(static_cast<ICoreWebView2*>(this), args.get());
    return args->handled();
  }
  // Returns a copy made under the lock, so the caller may use it while the address changes.
  std::string current() {
    std::lock_guard lock(state_->mutex);
    return state_->source;
  }

  // ICoreWebView2
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    if (!out) return E_POINTER;
    *out = new Settings(state_);
    // The new object's first reference passes to the caller, so no AddRef is needed. Each call
    // creates another Settings object.
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return out ? (*out = co_string(current()), S_OK) : E_POINTER; }
  // Success means the navigation was queued. Its events and its entry in the State appear once the
  // message loop runs the task.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (!uri) return E_INVALIDARG;
    // The task holds a reference, so the view survives until the navigation even if the host lets
    // go of it.
    ComPtr<WebView> self = ComPtr<WebView>::share(this);
    // The address is converted now, because the caller's string need not outlive this call.
    dispatcher_.later([self, target = narrow(uri)] { self->navigate_now(target); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h, EventToken* t) override {
    return navigation_starting_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken t) override { return navigation_starting_.remove(t); }
  // Subscriptions the fake does not serve are refused, so a host that comes to depend on one sees
  // an error rather than waiting for an event that does not come.
  HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h, EventToken* t) override {
    return navigation_completed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken t) override { return navigation_completed_.remove(t); }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler*, EventToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*, EventToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken) override { return E_NOTIMPL; }
  // The script is stored and counted, not run. Registration is complete when this returns, while
  // the handler hears of it later through the dispatcher.
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    if (!script) return E_INVALIDARG;
    std::string id;
    {
      std::lock_guard lock(state_->mutex);
      state_->document_scripts.push_back(narrow(script));
      // Taken after the script was added, so ids start at "1" and follow the order of
      // registration.
      id = std::to_string(state_->document_scripts.size());
    }
    if (handler) {
      auto keep = ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(handler);
      // The id is copied into the task, and the widened text lasts until Invoke has returned, so a
      // handler that wants to keep it has to copy it.
      dispatcher_.later([keep, id] { keep->Invoke(S_OK, widen(id).c_str()); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
  // Nothing is evaluated. The text is recorded at once with the current page and the calling
  // thread, so a test can check what was run, where, and from which thread.
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    if (!script) return E_INVALIDARG;
    const std::string text = narrow(script);
    {
      std::lock_guard lock(state_->mutex);
      state_->scripts.push_back({state_->source, text, GetCurrentThreadId()});
    }
    trace(*state_, "script " + text);
    if (handler) {
      auto keep = ComPtr<ICoreWebView2ExecuteScriptCompletedHandler>::share(handler);
      // Results are JSON text, and "null" is what a script without a value gives. Each script
      // reports success this way, even one that is not valid.
      dispatcher_.later([keep] { keep->Invoke(S_OK, L"null"); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(int, IStream*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    if (!json) return E_INVALIDARG;
    // Both lists grow under one lock, so the entries at the same index describe one message and
    // the thread that posted it.
    std::lock_guard lock(state_->mutex);
    state_->posted_json.push_back(narrow(json));
    state_->posted_threads.push_back(GetCurrentThreadId());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h, EventToken* t) override {
    return web_message_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken t) override { return web_message_.remove(t); }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* out) override {
    // There is no separate browser process, so the host's own id is given.
    return out ? (*out = GetCurrentProcessId(), S_OK) : E_POINTER;
  }
  // No history is kept, so there is no page to go back or forward to.
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* out) override { return out ? (*out = FALSE, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* out) override { return out ? (*out = FALSE, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stop() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h, EventToken* t) override {
    return new_window_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken t) override { return new_window_.remove(t); }
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* out) override {
    return out ? (*out = FALSE, S_OK) : E_POINTER;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                     EventToken* t) override {
    return resource_requested_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventToken t) override { return resource_requested_.remove(t); }
  // Resource handlers are called just for URIs that one of these filters covers, so a host has to
  // add a filter as well as a handler. Adding the same filter twice has no further effect on
  // matching.
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext context) override {
    if (!uri) return E_INVALIDARG;
    std::lock_guard lock(state_->mutex);
    state_->filters.emplace_back(narrow(uri), static_cast<int>(context));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR, WebResourceContext) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler* h,
                                                     EventToken* t) override {
    return window_close_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventToken t) override { return window_close_.remove(t); }

 private:
  std::shared_ptr<State> state_;
  // Owned by Runtime::Impl, so the host must not navigate or run scripts through a view it still
  // holds after the Runtime is gone.
  Dispatcher& dispatcher_;
  ICoreWebView2Environment* environment_;  // owns this view's controller
  Event<ICoreWebView2NavigationStartingEventHandler> navigation_starting_;
  Event<ICoreWebView2NavigationCompletedEventHandler> navigation_completed_;
  Event<ICoreWebView2WebResourceRequestedEventHandler> resource_requested_;
  Event<ICoreWebView2WebMessageReceivedEventHandler> web_message_;
  Event<ICoreWebView2NewWindowRequestedEventHandler> new_window_;
  Event<ICoreWebView2WindowCloseRequestedEventHandler> window_close_;
};

// Holds the view for the host and records placement, visibility and focus in the State. Nothing is
// drawn or moved here.
class Controller final : public Object<ICoreWebView2Controller> {
 public:
  Controller(std::shared_ptr<State> state, HWND parent, ComPtr<WebView> view)
      : state_(std::move(state)), parent_(parent), view_(std::move(view)) {}
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override { return out ? (*out = state_->visible, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    std::lock_guard lock(state_->mutex);
    state_->visible = visible != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override { return out ? (*out = state_->bounds, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    std::lock_guard lock(state_->mutex);
    state_->bounds = bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* out) override { return out ? (*out = 1.0, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventToken) override { return E_NOTIMPL; }
  // The zoom factor is dropped, in line with get_ZoomFactor, which gives 1.0 whatever was set.
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double) override { return put_Bounds(bounds); }
  HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason) override {
    std::lock_guard lock(state_->mutex);
    // Just the number of calls is kept, not the direction of the move.
    ++state_->focus_moves;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override { return out ? (*out = parent_, S_OK) : E_POINTER; }
  // Changes this controller alone; the parent recorded in the State stays the one it was created
  // with.
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override { return parent_ = parent, S_OK; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    std::lock_guard lock(state_->mutex);
    // Closing is recorded and nothing is torn down: the view stays reachable, so page calls still
    // work afterwards.
    state_->closed = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    // Hands out the same view each time. As the controller keeps its own reference, the caller's
    // has to be added.
    if (!out) return E_POINTER;
    *out = view_.get();
    (*out)->AddRef();
    return S_OK;
  }

 private:
  std::shared_ptr<State> state_;
  HWND parent_;
  ComPtr<WebView> view_;
};

}  // namespace

// Members are destroyed in reverse order, so the view's reference is released while the dispatcher
// it refers to still exists.
struct Runtime::Impl {
  Dispatcher dispatcher;
  ComPtr<WebView> view;  // the last web view created
};

namespace {

// Creates the controllers and the responses. It holds a plain reference to the Runtime's Impl, so
// the Runtime has to outlive its use.
class Environment final : public Object<ICoreWebView2Environment> {
 public:
  Environment(std::shared_ptr<State> state, Runtime::Impl& impl) : state_(std::move(state)), impl_(impl) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (!handler) return E_POINTER;
    // A bad window is reported by the return value and the handler is not called. The failures a
    // test sets up arrive through the handler instead.
    if (!IsWindow(parent)) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
    // The handler and this environment are both held by the task, since the host may release
    // either one before the message loop gets to it.
    auto keep = ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler);
    auto self = ComPtr<Environment>::share(this);
    impl_.dispatcher.later([self, keep, parent] {
      // The result is read when the task runs, so a test may still set it after the call has
      // returned. On failure the handler gets the code and no controller, and the State and the
      // current view stay untouched.
      if (FAILED(self->state_->controller_result)) {
        keep->Invoke(self->state_->controller_result, nullptr);
        return;
      }
      {
        std::lock_guard lock(self->state_->mutex);
        self->state_->parent = parent;
      }
      auto view = make<WebView>(self->state_, self->impl_.dispatcher, self.get());
      // Set before the handler runs, so the page calls already reach the new view from inside it.
      // A view created later takes its place, and the page calls then go to that one.
      self->impl_.view = view;
      auto controller = make<Controller>(self->state_, parent, view);
      // The local reference ends with the task, so a host that wants to keep the controller has to
      // add its own inside the handler.
      keep->Invoke(S_OK, controller.get());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    // Reason and headers may be null and are then stored as empty text. The status is taken as
    // given, without a range check.
    if (!out) return E_POINTER;
    *out = new ResponseObject(content, status, reason ? narrow(reason) : "", headers ? narrow(headers) : "");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
    return out ? (*out = co_string("0.0.1-fake"), S_OK) : E_POINTER;
  }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventToken) override { return E_NOTIMPL; }

 private:
  std::shared_ptr<State> state_;
  Runtime::Impl& impl_;
};

}  // namespace

// The State is shared with each COM object made here, so it remains valid for those the host still
// holds after the Runtime is gone. The Impl is not shared.
Runtime::Runtime() : state_(std::make_shared<State>()), impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the Impl needs its full definition, which this file contains.
Runtime::~Runtime() = default;

// Returns S_OK as soon as the work is queued; whether an environment could be made is told to the
// handler. The folder is recorded at once, even if creation then fails.
HRESULT Runtime::create_environment(const std::wstring& user_data_folder,
                                    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  {
    std::lock_guard lock(state_->mutex);
    state_->user_data_folder = user_data_folder;
  }
  auto keep = ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(handler);
  auto state = state_;
  // A plain reference is enough: the queue that holds the task is itself part of the Impl, so the
  // task cannot outlast it.
  Impl& impl = *impl_;
  impl_->dispatcher.later([keep, state, &impl] {
    // Read when the task runs, like controller_result, so a test can choose the outcome up to that
    // moment.
    if (FAILED(state->environment_result)) {
      keep->Invoke(state->environment_result, nullptr);
      return;
    }
    auto environment = make<Environment>(state, impl);
    // The host has to take its own reference during this call, or the environment is released
    // right after it.
    keep->Invoke(S_OK, environment.get());
  });
  return S_OK;
}

// False before the first view exists, as well as when web messages are switched off.
bool Runtime::page_posts_message(const std::string& text) { return impl_->view && impl_->view->post_from_page(text); }

// Runs the filters and handlers without navigating: neither a navigation nor a document is
// recorded, and the current address stays. With no view the result is empty, as for an unanswered
// request.
std::optional<Response> Runtime::page_requests(const std::string& uri) {
  if (!impl_->view) return std::nullopt;
  return impl_->view->answer(uri);
}

bool Runtime::page_closes_window() { return impl_->view && impl_->view->close_from_page(); }

bool Runtime::page_opens_window(const std::string& uri) { return impl_->view && impl_->view->open_from_page(uri); }

// Unlike the host's Navigate, this does not wait for the message loop: the events have fired and
// the State is up to date on return. True means there was a view to navigate, even if the host
// cancelled.
bool Runtime::page_navigates(const std::string& uri) {
  if (!impl_->view) return false;
  impl_->view->navigate_now(uri);
  return true;
}

}  // namespace korvel::fake_webview2
