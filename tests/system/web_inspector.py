"""Runs scripts in the page that a shell's window shows, through WebKitGTK's
remote inspector (WEBKIT_INSPECTOR_HTTP_SERVER, with the shell's inspector
switched on by KORVEL_WEB_INSPECTOR=1). A script evaluated this way runs in
the page's own context, so a call of window.__VARNO__.invoke(...) is the
page's call: it reaches the shell through the same bridge and access rule."""

from __future__ import annotations

import asyncio
import json
import re
import urllib.request

import websockets


class PageInspector:
    def __init__(self, port: int):
        self.port = port

    def env(self) -> dict[str, str]:
        return {"KORVEL_WEB_INSPECTOR": "1", "WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{self.port}"}

    def _socket_path(self) -> str | None:
        try:
            listing = urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=3).read().decode()
        except OSError:
            return None
        # One row per inspectable target: the window's page, and once the
        # workbench registered its service worker, that worker as well.
        sockets = re.findall(r"ws=' \+ window\.location\.host \+ '([^']+)'", listing)
        pages = [path for path in sockets if path.endswith("/WebPage")]
        return pages[0] if pages else None

    def evaluate(self, expression: str, timeout: float = 10):
        """The value of `expression` in the page (JSON-able), or None when no
        page can be reached. A thrown error is raised as RuntimeError."""
        path = self._socket_path()
        if path is None:
            return None
        return asyncio.run(asyncio.wait_for(self._evaluate(path, expression), timeout))

    async def _evaluate(self, path: str, expression: str):
        async with websockets.connect(f"ws://127.0.0.1:{self.port}{path}", max_size=None) as ws:
            while True:
                message = json.loads(await ws.recv())
                if message.get("method") == "Target.targetCreated":
                    target = message["params"]["targetInfo"]["targetId"]
                    break
            inner = {"id": 1, "method": "Runtime.evaluate",
                     "params": {"expression": expression, "returnByValue": True}}
            await ws.send(json.dumps({"id": 2, "method": "Target.sendMessageToTarget",
                                      "params": {"targetId": target, "message": json.dumps(inner)}}))
            while True:
                message = json.loads(await ws.recv())
                if message.get("method") != "Target.dispatchMessageFromTarget":
                    continue
                reply = json.loads(message["params"]["message"])
                if reply.get("id") != 1:
                    continue
                if "error" in reply:
                    raise RuntimeError(reply["error"].get("message", "inspector error"))
                result = reply["result"]
                if result.get("wasThrown"):
                    raise RuntimeError(result["result"].get("description", "script threw"))
                return result["result"].get("value")

    def location(self) -> str | None:
        try:
            return self.evaluate("location.href")
        except (OSError, RuntimeError, asyncio.TimeoutError, websockets.WebSocketException):
            return None

    def start_invoke(self, command: str):
        """Calls the bridge command from the page a moment later (the shell may
        block its event loop while it serves the call, and may end); the
        outcome lands in window.__korvelTestOutcome."""
        self.evaluate(
            "window.__korvelTestOutcome = null;"
            "setTimeout(() => window.__VARNO__.invoke(" + json.dumps(command) + ").then("
            "(value) => { window.__korvelTestOutcome = {ok: true, value}; },"
            "(error) => { window.__korvelTestOutcome = {ok: false, error}; }), 200); 'scheduled'")

    def outcome(self):
        try:
            return self.evaluate("window.__korvelTestOutcome")
        except (OSError, RuntimeError, asyncio.TimeoutError, websockets.WebSocketException):
            return None
