"""The chat list's first draw in WebKitGTK, the desktop window's engine on
Linux (used by bench/chat_tab.mjs; needs DISPLAY).

Usage: webkit_first_draw.py RUNS PANEL_URL EMAIL PASSWORD [PANEL_URL EMAIL PASSWORD ...]

For each panel, RUNS loads of ``/?tab=chat`` in a fresh web view with
nothing cached (an ephemeral data manager; the session cookie of a login over
HTTP put in its cookie jar), the panels taking turns. A load counts from its
navigation start to the moment the first entry of the conversation list
exists. Prints one JSON line: {"PANEL_URL": [ms, ...], ...}.
"""

from __future__ import annotations

import http.cookies
import json
import sys
import time
import urllib.parse
import urllib.request

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("Soup", "3.0")
from gi.repository import GLib, Gtk, Soup, WebKit2  # noqa: E402

RECORDER = """
window.__drawn = null;
new MutationObserver(() => {
  if (window.__drawn === null && document.querySelector('#chat-list .chat-list__item')) window.__drawn = performance.now();
}).observe(document, { childList: true, subtree: true });
"""
TIMEOUT_SECONDS = 60.0


def session_cookie(url: str, email: str, password: str) -> tuple[str, str]:
    body = urllib.parse.urlencode({"email": email, "password": password, "next": "/"}).encode()
    origin = url.rstrip("/")
    request = urllib.request.Request(origin + "/api/login", data=body, method="POST",
                                     headers={"Origin": origin, "Content-Type": "application/x-www-form-urlencoded"})
    with urllib.request.urlopen(request, timeout=15) as answer:
        for header in answer.headers.get_all("Set-Cookie") or []:
            cookie = http.cookies.SimpleCookie(header)
            for name, morsel in cookie.items():
                return name, morsel.value
    raise RuntimeError("the login set no cookie")


def one_load(url: str, cookie: tuple[str, str]) -> float:
    manager = WebKit2.WebsiteDataManager.new_ephemeral()
    context = WebKit2.WebContext.new_with_website_data_manager(manager)
    host = urllib.parse.urlsplit(url).hostname
    jar = manager.get_cookie_manager()
    added = {"done": False}
    jar.add_cookie(Soup.Cookie.new(cookie[0], cookie[1], host, "/", -1), None,
                   lambda source, result: added.update(done=True))
    while not added["done"]:
        Gtk.main_iteration_do(True)
    content = WebKit2.UserContentManager()
    content.add_script(WebKit2.UserScript(RECORDER, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                          WebKit2.UserScriptInjectionTime.START, None, None))
    view = WebKit2.WebView(web_context=context, user_content_manager=content)
    window = Gtk.OffscreenWindow()
    window.set_default_size(1280, 800)
    window.add(view)
    window.show_all()
    view.load_uri(url.rstrip("/") + "/?tab=chat")
    state = {"value": None, "asking": False}

    def answered(source, result):
        state["asking"] = False
        try:
            value = source.evaluate_javascript_finish(result)
        except GLib.Error:
            return
        if value is not None and value.is_number():
            state["value"] = value.to_double()

    deadline = time.monotonic() + TIMEOUT_SECONDS
    while state["value"] is None:
        if time.monotonic() > deadline:
            raise RuntimeError(f"the list of {url} was not drawn within {TIMEOUT_SECONDS} s")
        if not state["asking"]:
            state["asking"] = True
            view.evaluate_javascript("window.__drawn", -1, None, None, None, answered)
        Gtk.main_iteration_do(False)
        time.sleep(0.005)
    window.destroy()
    return state["value"]


def main() -> int:
    runs = int(sys.argv[1])
    panels = [sys.argv[index:index + 3] for index in range(2, len(sys.argv), 3)]
    cookies = {url: session_cookie(url, email, password) for url, email, password in panels}
    figures: dict[str, list[float]] = {url: [] for url, _, _ in panels}
    for _ in range(runs):
        for url, _, _ in panels:
            figures[url].append(one_load(url, cookies[url]))
    print(json.dumps(figures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
