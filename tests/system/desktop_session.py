"""A private desktop session for one system test: an Xvfb display, a D-Bus
session bus, optionally a StatusNotifier host or an XEmbed tray (trayer), and
helpers to look at and drive the shell's window as a user would."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402
from Xlib import X, Xatom, display as xdisplay, protocol  # noqa: E402

SCREEN = "1280x800x24"


def _product_processes_module():
    """The product's own process helpers (``panel/utils/processes.py``)."""
    import importlib.util
    import sys

    module = sys.modules.get("korvel_product_processes")
    if module is None:
        source = Path(__file__).resolve().parents[2] / "panel" / "utils" / "processes.py"
        spec = importlib.util.spec_from_file_location("korvel_product_processes", source)
        module = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = module
        spec.loader.exec_module(module)
    return module


def alive(pid: int) -> bool:
    """Whether process ``pid`` runs (a zombie has ended): the product's own check."""
    return _product_processes_module().process_alive(pid)


def wait_until(predicate, timeout: float, interval: float = 0.1, what: str = "condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout:.1f}s waiting for {what}")
        time.sleep(interval)


def stop_process(proc: subprocess.Popen):
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)


class Xvfb:
    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", SCREEN, "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            self.proc.kill()
            raise RuntimeError("Xvfb did not report a display")
        self.display = f":{number}"

    def stop(self):
        stop_process(self.proc)


class SessionBus:
    def __init__(self):
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
        )
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            self.proc.kill()
            raise RuntimeError("dbus-daemon did not report an address")

    def stop(self):
        stop_process(self.proc)


WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>
"""


def serve_on_bus(bus_address: str, name: str, path: str, interface_xml: str, method, get_property=None):
    """A connection to the bus that owns `name` and answers the interface at
    `path` on a main loop of its own thread; (connection, context, loop, thread)."""
    conn = Gio.DBusConnection.new_for_address_sync(
        bus_address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None,
    )
    context = GLib.MainContext.new()
    loop = GLib.MainLoop.new(context, False)
    ready = threading.Event()

    def run():
        context.push_thread_default()
        node = Gio.DBusNodeInfo.new_for_xml(interface_xml)
        conn.register_object(path, node.interfaces[0], method, get_property, None)
        conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                       GLib.Variant("(su)", (name, 4)), None, Gio.DBusCallFlags.NONE, -1, None)
        ready.set()
        loop.run()
        context.pop_thread_default()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    ready.wait(5)
    return conn, context, loop, thread


class StatusNotifierHost:
    """What a desktop panel does for StatusNotifier items: owns the watcher,
    takes registrations, reads the items' properties and menus, and sends the
    clicks a user makes on them."""

    def __init__(self, bus_address: str):
        self.items: list[tuple[str, str]] = []  # (bus name of the sender, object path)
        self._lock = threading.Lock()
        self.conn, self.context, self.loop, self.thread = serve_on_bus(
            bus_address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", WATCHER_XML, self._method,
            self._property)

    def _method(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            object_path = "/StatusNotifierItem"
            if service.startswith("/"):
                service, object_path = sender, service
            with self._lock:
                self.items.append((service, object_path))
        invocation.return_value(None)

    def _property(self, conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            with self._lock:
                return GLib.Variant("as", [s + p for s, p in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def wait_for_items(self, count: int = 1, timeout: float = 15) -> list[tuple[str, str]]:
        def enough():
            with self._lock:
                return list(self.items) if len(self.items) >= count else None
        return wait_until(enough, timeout, what=f"{count} tray item(s) to register")

    def item_property(self, item, name):
        service, path = item
        reply = self.conn.call_sync(service, path, "org.freedesktop.DBus.Properties", "Get",
                                    GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)),
                                    None, Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def click(self, item, method: str = "Activate"):
        service, path = item
        self.conn.call_sync(service, path, "org.kde.StatusNotifierItem", method, GLib.Variant("(ii)", (10, 10)),
                            None, Gio.DBusCallFlags.NONE, 5000, None)

    def menu(self, item) -> dict[str, int]:
        """The item's menu as {label: id}, read over com.canonical.dbusmenu."""
        service, _ = item
        menu_path = self.item_property(item, "Menu")
        reply = self.conn.call_sync(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                    GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
        _revision, (_root_id, _props, children) = reply.unpack()
        return {props.get("label", ""): child_id for child_id, props, _ in children}

    def click_menu_item(self, item, label: str):
        service, _ = item
        menu_path = self.item_property(item, "Menu")
        item_id = self.menu(item)[label]
        self.conn.call_sync(service, menu_path, "com.canonical.dbusmenu", "Event",
                            GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("s", ""), 0)),
                            None, Gio.DBusCallFlags.NONE, 5000, None)

    def stop(self):
        self.context.invoke_full(GLib.PRIORITY_DEFAULT, lambda *_: self.loop.quit())
        self.thread.join(5)
        self.conn.close_sync(None)


class Screen:
    """The X display as a user sees it."""

    def __init__(self, display_name: str, artifacts: Path):
        self.name = display_name
        self.dpy = xdisplay.Display(display_name)
        self.root = self.dpy.screen().root
        self.artifacts = artifacts
        self.atom = lambda n: self.dpy.intern_atom(n)

    def close(self):
        try:
            self.dpy.close()
        except Exception:  # the server is gone already: nothing left to close
            pass

    def _toplevels(self):
        return self.root.query_tree().children

    def windows_titled(self, title: str, pid: int | None = None):
        found = []
        for window in self._toplevels():
            try:
                name = window.get_full_property(self.atom("_NET_WM_NAME"), self.atom("UTF8_STRING"))
                if not name or name.value.decode("utf-8", "replace") != title:
                    continue
                if pid is not None:
                    prop = window.get_full_property(self.atom("_NET_WM_PID"), Xatom.CARDINAL)
                    if not prop or prop.value[0] != pid:
                        continue
                found.append(window)
            except Exception:  # a window that went away meanwhile
                continue
        return found

    def wait_for_window(self, title: str, pid: int, timeout: float = 30):
        def shown():
            window = next(iter(self.windows_titled(title, pid)), None)
            return window if window is not None and self.is_viewable(window) else None
        return wait_until(shown, timeout, what=f"window {title!r} of pid {pid} on screen")

    def is_viewable(self, window) -> bool:
        try:
            return window.get_attributes().map_state == X.IsViewable
        except Exception:
            return False

    def exists(self, window) -> bool:
        try:
            window.get_attributes()
            return True
        except Exception:
            return False

    def geometry(self, window):
        g = window.get_geometry()
        return g.width, g.height

    def request_close(self, window):
        """What the window manager does when the close button is pressed."""
        event = protocol.event.ClientMessage(
            window=window, client_type=self.atom("WM_PROTOCOLS"),
            data=(32, [self.atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        window.send_event(event)
        self.dpy.flush()

    def xdotool(self, *args, check: bool = True):
        subprocess.run(["xdotool", *map(str, args)], check=check, env={**os.environ, "DISPLAY": self.name},
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)

    def page_text(self, window) -> str:
        """Selects all of the page and copies it, then reads the clipboard."""
        self.xdotool("windowfocus", "--sync", window.id)
        self.xdotool("key", "--window", window.id, "ctrl+a")
        self.xdotool("key", "--window", window.id, "ctrl+c")
        time.sleep(0.2)
        done = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                              env={**os.environ, "DISPLAY": self.name}, timeout=10)
        return done.stdout.decode("utf-8", "replace")

    def wait_for_page_text(self, window, needle: str, timeout: float = 20) -> str:
        last = {"text": ""}

        def has():
            try:
                last["text"] = self.page_text(window)
            except subprocess.CalledProcessError:
                return False  # not focusable yet
            return needle in last["text"]
        try:
            wait_until(has, timeout, interval=0.5, what=f"page text {needle!r}")
        except TimeoutError as error:
            raise TimeoutError(f"{error}; page shows {last['text']!r}") from None
        return last["text"]

    def deselect(self, window):
        """Clicks the page's empty corner, which clears a selection left by page_text."""
        self.xdotool("mousemove", "--window", window.id, "5", "5")
        self.xdotool("click", "1")
        time.sleep(0.3)

    def screenshot(self, name: str) -> Path:
        self.artifacts.mkdir(parents=True, exist_ok=True)
        path = self.artifacts / f"{name}.png"
        subprocess.run(["import", "-display", self.name, "-window", "root", str(path)], check=True, timeout=30)
        return path


@dataclass
class ShellRun:
    proc: subprocess.Popen
    stderr_path: Path

    @property
    def pid(self) -> int:
        return self.proc.pid

    def stderr(self) -> str:
        return self.stderr_path.read_text("utf-8", "replace")

    def wait(self, timeout: float) -> int:
        return self.proc.wait(timeout)

    def running(self) -> bool:
        return self.proc.poll() is None

    def stop(self):
        if self.running():
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)


@dataclass
class DesktopSession:
    shell_exe: Path
    artifacts: Path
    tray: str = "sni"  # "sni": a StatusNotifier host; "xembed": trayer; "none"
    tmp: Path = field(default_factory=lambda: Path(tempfile.mkdtemp(prefix="korvel-system-")))

    def __post_init__(self):
        self.x = Xvfb()
        self.bus = SessionBus()
        self.host = StatusNotifierHost(self.bus.address) if self.tray == "sni" else None
        self.trayer = None
        self.runs: list[ShellRun] = []
        self.screen = Screen(self.x.display, self.artifacts)
        for sub in ("run", "home", "data", "runtime"):
            (self.tmp / sub).mkdir(mode=0o700)
        if self.tray == "xembed":
            self.trayer = subprocess.Popen(
                ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                 "--height", "32", "--SetDockType", "false", "--transparent", "false"],
                env=self.base_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.install_runtime()

    @property
    def data_root(self) -> Path:
        return self.tmp / "data"

    @property
    def runtime_dir(self) -> Path:
        return self.tmp / "runtime"

    @property
    def log_path(self) -> Path:
        return self.data_root / "logs" / "supervisor.log"

    @property
    def heartbeat_path(self) -> Path:
        return self.data_root / "supervisor" / "supervisor_heartbeat.json"

    def install_runtime(self):
        """A runtime in source form for the shell to find."""
        fixture = Path(__file__).parent / "fixtures" / "runtime" / "operator_desktop.py"
        shutil.copy(fixture, self.runtime_dir / "operator_desktop.py")

    def remove_runtime(self):
        """Leaves the shell without any runtime: the fixture goes, and the shell
        runs as a copy from a folder of its own, away from the runtime that the
        build assembles beside korvel_operator."""
        (self.runtime_dir / "operator_desktop.py").unlink()
        copy = self.tmp / "bin" / self.shell_exe.name
        copy.parent.mkdir(exist_ok=True)
        shutil.copy2(self.shell_exe, copy)
        self.shell_exe = copy

    def base_env(self) -> dict[str, str]:
        home = self.tmp / "home"
        return {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": str(home),
            "XDG_DATA_HOME": str(home / ".local" / "share"),
            "XDG_CACHE_HOME": str(home / ".cache"),
            "XDG_CONFIG_HOME": str(home / ".config"),
            "XDG_RUNTIME_DIR": str(self.tmp / "run"),
            "DISPLAY": self.x.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        }

    def start_shell(self, **extra_env: str | None) -> ShellRun:
        """Starts the shell; a variable given as None is removed from its environment."""
        env = self.base_env()
        env.update({"KORVEL_USER_DATA_DIR": str(self.data_root), "KORVEL_RESOURCE_DIR": str(self.runtime_dir)})
        for name, value in extra_env.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        stderr_path = self.tmp / f"shell-{len(self.runs)}.stderr"
        with open(stderr_path, "wb") as err:
            proc = subprocess.Popen([str(self.shell_exe)], env=env, stdin=subprocess.DEVNULL,
                                    stdout=err, stderr=err, cwd=self.tmp)
        run = ShellRun(proc, stderr_path)
        self.runs.append(run)
        return run

    def log_text(self) -> str:
        return self.log_path.read_text("utf-8") if self.log_path.exists() else ""

    def close(self):
        for run in self.runs:
            run.stop()
        if self.trayer:
            stop_process(self.trayer)
        if self.host:
            self.host.stop()
        self.screen.close()
        self.bus.stop()
        self.x.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)
