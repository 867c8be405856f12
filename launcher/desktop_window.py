"""The launcher's window mode: the workbench in a GTK window with a WebKitGTK
view of its own, or in the default browser where no such window can be made."""

from __future__ import annotations

import signal
import sys
import time
from pathlib import Path

WINDOW_TITLE = "Tarnbo · 自动客服工作台"
WINDOW_SIZE = (1180, 760)
WINDOW_MIN_SIZE = (960, 640)
BROWSER_SLEEP_SECONDS = 3600


def open_window(url: str, storage: Path | None) -> bool:
    """Shows the workbench in a window and runs until it is closed; the web
    view keeps its data (and the login cookie) under ``storage`` when given.
    Returns False when no web-view window can be made here."""
    try:
        import gi

        gi.require_version("Gtk", "3.0")
        gi.require_version("WebKit2", "4.1")
        from gi.repository import Gtk, WebKit2
    except (ImportError, ValueError):
        return False
    if not Gtk.init_check(sys.argv[:1])[0]:
        return False

    if storage is not None:
        data_manager = WebKit2.WebsiteDataManager(
            base_data_directory=str(storage / "data"), base_cache_directory=str(storage / "cache")
        )
        context = WebKit2.WebContext.new_with_website_data_manager(data_manager)
        # Keeps the seller signed in between starts.
        data_manager.get_cookie_manager().set_persistent_storage(
            str(storage / "cookies.sqlite"), WebKit2.CookiePersistentStorage.SQLITE
        )
        view = WebKit2.WebView.new_with_context(context)
    else:
        view = WebKit2.WebView()

    def open_new_windows_in_browser(_view, navigation_action):
        target = navigation_action.get_request().get_uri()
        if target:
            import webbrowser

            webbrowser.open(target)
        return None

    view.connect("create", open_new_windows_in_browser)

    window = Gtk.Window(title=WINDOW_TITLE)
    window.set_default_size(*WINDOW_SIZE)
    window.set_size_request(*WINDOW_MIN_SIZE)
    window.add(view)
    window.connect("destroy", lambda *_: Gtk.main_quit())
    from gi.repository import GLib

    if hasattr(GLib, "unix_signal_add"):
        # Ctrl+C in the terminal closes the window like the close button.
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, lambda *_: window.destroy() or False)
    view.load_uri(url)
    window.show_all()
    Gtk.main()
    return True


def open_in_browser(url: str) -> None:
    import webbrowser

    webbrowser.open(url)
    while True:
        time.sleep(BROWSER_SLEEP_SECONDS)


def show_workbench(url: str, storage: Path | None) -> None:
    """The window when one can be made, else the browser; returns when the
    window is closed (the browser case runs until the process is ended)."""
    if not open_window(url, storage):
        open_in_browser(url)
