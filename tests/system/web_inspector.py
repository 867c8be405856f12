"""Runs scripts in the page that a shell's window shows, through WebKitGTK's
remote inspector (WEBKIT_INSPECTOR_HTTP_SERVER, with the shell's inspector
switched on by KORVEL_WEB_INSPECTOR=1). A script evaluated this way runs in
the page's own context, so a call of window.__VARNO__.invoke(...) is the
page's call: it reaches the shell through the same bridge and access rule."""

from __future__ import annotations

import asyncio
import json
import re
import time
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


class WindowPage:
    """The page of a shell's window as its user drives it: clicks are real
    pointer clicks sent through the X server at the element's place on the
    screen (found through the inspector), so they pass through GTK and the
    web view's own input handling like a seller's."""

    def __init__(self, inspector: PageInspector, screen, window):
        self.inspector = inspector
        self.screen = screen
        self.window = window
        self._origin: tuple[float, float, float] | None = None  # x, y of the page in the window; scale

    def value(self, expression: str):
        """`expression` in the page, or None while no page answers (one that
        is loading, or navigating)."""
        try:
            return self.inspector.evaluate(expression)
        except (OSError, RuntimeError, asyncio.TimeoutError, websockets.WebSocketException):
            return None

    def wait(self, expression: str, timeout: float = 15, what: str | None = None, show: str | None = None):
        """The first truthy value of `expression`; on a time-out the error
        names `what` and the value of the page expression `show`."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.value(expression)
            if found:
                return found
            if time.monotonic() >= deadline:
                seen = f"; the page shows {self.value(show)!r}" if show else ""
                raise TimeoutError(f"timed out after {timeout:.0f}s waiting for {what or expression}{seen}")
            time.sleep(0.2)

    def _pointer_at(self, x: int, y: int) -> list:
        """Moves the pointer to (x, y) of the window; where the page saw it.
        The last move the page saw once they settle: the web view also
        repeats the pointer's previous place after a layout change."""
        self.value("window.__korvelPointer = null; if (!window.__korvelPointerWatch) {"
                   " window.__korvelPointerWatch = true;"
                   " addEventListener('mousemove', (e) => { window.__korvelPointer = [e.clientX, e.clientY]; }, true); }"
                   " 'watching'")
        self.screen.xdotool("mousemove", "--window", self.window.id, x, y)
        self.wait("window.__korvelPointer", 5, what="the page to see the pointer")
        time.sleep(0.2)
        return self.value("window.__korvelPointer")

    def _page_origin(self) -> tuple[float, float, float]:
        """Where the page's (0, 0) lies in the window and how many window
        pixels a CSS pixel takes: two pointer moves inside the page, seen by
        the page itself, and a third one that must land where they say."""
        if self._origin is not None:
            return self._origin
        width, height = self.screen.geometry(self.window)
        first, second, check = (width // 3, height // 2), (2 * width // 3, height // 2 + 40), (width // 2, height // 3)
        seen_check = None
        for _ in range(3):
            seen_first, seen_second = self._pointer_at(*first), self._pointer_at(*second)
            if seen_second[0] == seen_first[0]:
                continue
            scale = (second[0] - first[0]) / (seen_second[0] - seen_first[0])
            origin = (first[0] - seen_first[0] * scale, first[1] - seen_first[1] * scale, scale)
            seen_check = self._pointer_at(*check)
            if all(abs(origin[i] + seen_check[i] * scale - check[i]) <= 1 for i in (0, 1)):
                self._origin = origin
                return origin
        raise AssertionError(f"the page does not see the pointer where the window has it (last seen {seen_check})")

    def click(self, selector: str, timeout: float = 15):
        """Clicks the first shown element that `selector` matches, once it can
        take the click (shown, enabled and not covered), at its centre."""
        find = ("[...document.querySelectorAll(" + json.dumps(selector) + ")]"
                ".find((e) => e.getClientRects().length && getComputedStyle(e).visibility !== 'hidden')")
        left, top, scale = self._page_origin()
        place = self.wait(
            "(() => { const e = " + find + "; if (!e || e.disabled) return null;"
            " e.scrollIntoView({block: 'center', inline: 'center'});"
            " const r = e.getBoundingClientRect(); const x = r.left + r.width / 2, y = r.top + r.height / 2;"
            " const hit = document.elementFromPoint(x, y);"
            " return hit && (hit === e || e.contains(hit)) ? [x, y] : null; })()",
            timeout, what=f"{selector} to be clickable")
        self.value("window.__korvelClicked = null; window.__korvelTarget = " + find + ";"
                   " addEventListener('click', (e) => { window.__korvelClicked = e.target.outerHTML.slice(0, 120);"
                   " if (window.__korvelTarget && window.__korvelTarget.contains(e.target)) window.__korvelClicked = true; },"
                   " {capture: true, once: true}); 'armed'")
        self.screen.xdotool("mousemove", "--window", self.window.id,
                            round(left + place[0] * scale), round(top + place[1] * scale), "click", "1")
        landed = self.wait("window.__korvelClicked", 5, what=f"the click on {selector} to reach the page")
        assert landed is True, f"the click meant for {selector} reached {landed!r}"
