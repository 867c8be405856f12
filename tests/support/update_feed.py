"""A signed update feed on loopback for the tests: the feed document signed
with the code of ``./dev package`` (tools/make-update-package), and an HTTP
server that serves it and the packages, with range requests, and that can be
told to break off a download, to stall or to serve something else.

    key = new_signing_key()
    server = FeedServer(folder)                # server.url("feed.json")
    server.publish({"linux-x86_64": entry_for(package, "0.1.37")}, key)
    ...
    server.close()
"""

from __future__ import annotations

import base64
import hashlib
import importlib.machinery
import importlib.util
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def package_tool():
    """tools/make-update-package as a module (its signing code)."""
    loader = importlib.machinery.SourceFileLoader("make_update_package", str(REPO / "tools" / "make-update-package"))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def new_signing_key():
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    return Ed25519PrivateKey.generate()


def public_key_text(key) -> str:
    from cryptography.hazmat.primitives import serialization

    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode("ascii")


def private_key_text(key) -> str:
    from cryptography.hazmat.primitives import serialization

    raw = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                            serialization.NoEncryption())
    return base64.b64encode(raw).decode("ascii")


def entry_for(package: Path, version: str, url: str | None = None, **overrides) -> dict:
    data = Path(package).read_bytes()
    entry = {"version": version, "package_url": url or Path(package).name, "package_size": len(data),
             "package_sha256": hashlib.sha256(data).hexdigest()}
    entry.update(overrides)
    return entry


class FeedServer:
    """Serves the files of ``folder`` on a free loopback port.

    ``cut_after``: bytes of a package after which the next download breaks
    off (once). ``stall``: seconds to wait before answering. ``ranges``:
    whether range requests are honoured. ``requests`` records (path, Range)."""

    def __init__(self, folder: Path):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.cut_after: int | None = None
        self.stall = 0.0
        self.ranges = True
        self.requests: list[tuple[str, str | None]] = []
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                path = self.path.split("?", 1)[0].lstrip("/")
                server.requests.append((path, self.headers.get("Range")))
                if server.stall:
                    time.sleep(server.stall)
                target = server.folder / path
                if not path or "/" in path or not target.is_file():
                    self.send_error(404)
                    return
                data = target.read_bytes()
                start = 0
                wanted = self.headers.get("Range")
                if wanted and server.ranges and wanted.startswith("bytes=") and wanted.endswith("-"):
                    start = int(wanted[6:-1])
                    self.send_response(206)
                    self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
                else:
                    self.send_response(200)
                body = data[start:]
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Content-Type", "application/octet-stream")
                self.end_headers()
                if server.cut_after is not None and len(body) > server.cut_after:
                    self.wfile.write(body[: server.cut_after])
                    self.wfile.flush()
                    server.cut_after = None
                    self.close_connection = True
                    return
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, name: str = "feed.json") -> str:
        return f"http://127.0.0.1:{self.server.server_address[1]}/{name}"

    def publish(self, entries: dict, key, name: str = "feed.json") -> dict:
        document = package_tool().signed_feed(entries, key)
        self.write(name, json.dumps(document))
        return document

    def write(self, name: str, text: str | bytes):
        target = self.folder / name
        if isinstance(text, str):
            target.write_text(text, "utf-8")
        else:
            target.write_bytes(text)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
