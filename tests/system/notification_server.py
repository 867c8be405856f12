"""A desktop's notification service for the system tests: it owns
org.freedesktop.Notifications on the test's session bus, speaks the real
interface (Notify, CloseNotification, GetCapabilities, GetServerInformation,
the ActionInvoked and NotificationClosed signals), records every Notify call
and lets the test play the seller clicking a notification's action."""

from __future__ import annotations

import threading
from dataclasses import dataclass

import gi

gi.require_version("GLib", "2.0")
from gi.repository import GLib  # noqa: E402

from desktop_session import serve_on_bus, wait_until  # noqa: E402

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"

INTERFACE_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg name="capabilities" type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/><arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/><arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg name="id" type="u"/><arg name="reason" type="u"/></signal>
    <signal name="ActionInvoked"><arg name="id" type="u"/><arg name="action_key" type="s"/></signal>
  </interface>
</node>
"""


@dataclass
class Received:
    id: int
    app_name: str
    summary: str
    body: str
    actions: list[str]
    hints: dict


class NotificationServer:
    def __init__(self, bus_address: str):
        self.received: list[Received] = []
        self._lock = threading.Lock()
        self._next_id = 1
        self.conn, self.context, self.loop, self.thread = serve_on_bus(bus_address, NAME, PATH, INTERFACE_XML,
                                                                       self._method)

    def _method(self, conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            app_name, _replaces, _icon, summary, body, actions, hints, _timeout = params.unpack()
            with self._lock:
                notification_id = self._next_id
                self._next_id += 1
                self.received.append(Received(notification_id, app_name, summary, body, list(actions), dict(hints)))
            invocation.return_value(GLib.Variant("(u)", (notification_id,)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("korvel-test", "korvel", "1", "1.2")))
        else:
            invocation.return_value(None)

    def notifications(self) -> list[Received]:
        with self._lock:
            return list(self.received)

    def wait_for(self, count: int, timeout: float = 15) -> list[Received]:
        return wait_until(lambda: len(self.notifications()) >= count and self.notifications(), timeout,
                          what=f"{count} notification(s)")

    def invoke_action(self, notification: Received, action: str = "default"):
        """The seller clicks the notification (its default action)."""
        self.conn.emit_signal(None, PATH, NAME, "ActionInvoked", GLib.Variant("(us)", (notification.id, action)))
        self.conn.flush_sync(None)

    def stop(self):
        self.context.invoke_full(GLib.PRIORITY_DEFAULT, lambda *_: self.loop.quit())
        self.thread.join(5)
        self.conn.close_sync(None)
