"""Signed application updates: the feed, the download and the hand-off to the
desktop shell.

The update feed (``APP_UPDATE_FEED_URL``) is one JSON document::

    {"format": "tarnbo-update-feed", "manifest": "<base64 of the manifest>",
     "signature": "<base64 Ed25519 signature of those manifest bytes>"}

The manifest, once its signature holds under the configured public key, is
a JSON object with one entry per platform (``linux-x86_64``,
``windows-x86_64``, ...), each with ``version``, ``package_url`` (absolute,
or relative to the feed's address), ``package_size`` and ``package_sha256``.
The signature covers the manifest's bytes as published, so nothing is
re-encoded before it is checked.

Installing downloads the package into ``staging/downloads/`` (resumed with
a range request after an interruption, never more than the manifest's size),
checks its size and SHA-256, moves it into ``staging/`` and writes the
hand-off request ``staging/windows_update_request.json`` (status "ready")
that the desktop shell's ``update_and_exit`` command verifies again. Beside it
go ``staged_manifest.json`` and ``staging_status.json``, which the developer
console's update plan names. A refused attempt leaves no package and no
hand-off request behind.

A product installed by a system package manager (``install_source.json`` in
the runtime folder, e.g. ``{"manager": "dpkg", "package": "tarnbo"}``) is
updated with that manager: the check still reports a newer version and says
how, and the install is refused.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import ipaddress
import json
import logging
import os
import platform
import re
import threading
import time
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Any
from urllib.parse import urljoin, urlsplit


from http_edge.refusal import Refusal
from panel_settings import PanelSettings
from utils.atomic_file import write_text_atomically
from utils.desktop_layout import INSTALL_SOURCE_NAME
from utils.runtime_paths import RuntimePaths

log = logging.getLogger("korvel.panel.app_update")

FEED_FORMAT = "tarnbo-update-feed"
MAX_FEED_BYTES = 256 * 1024
DOWNLOAD_CHUNK = 64 * 1024

# The hand-off request, the staging status and the helper's result are
# RuntimePaths' (shared with the shell); these are the panel's own.
STAGED_MANIFEST_NAME = "staged_manifest.json"
UPDATE_PLAN_NAME = "update_plan.json"  # the developer console's plan for the staged package
DOWNLOADS_FOLDER = "downloads"
PACKAGE_PREFIX = "tarnbo-"
UNKNOWN_MANAGER = "unknown"

_SHA256 = re.compile(r"^[0-9a-fA-F]{64}$")
_VERSION = re.compile(r"^v?(\d+(?:\.\d+){0,3})$")


class UpdateRefused(Refusal):
    """A refusal whose text is shown to the seller as it stands."""

    def __init__(self, message: str, code: str = "refused", status: int = 400):
        super().__init__(message, code=code, status=status)


@dataclass(frozen=True)
class FeedEntry:
    platform: str
    version: str
    package_url: str
    package_size: int
    package_sha256: str


# -- where this installation came from ---------------------------------------


def package_manager_install(runtime_dir: Path | None) -> dict[str, str] | None:
    """``{"manager", "package"}`` when something other than the update helper
    owns the installation: ``install_source.json`` in the runtime folder names
    a package manager (e.g. ``{"manager": "dpkg", "package": "tarnbo"}``).
    None without that file. A file that exists but cannot be read or names no
    manager gives the manager "unknown": the owner cannot be told, so the
    installation is not handed to the update helper (the shell refuses it too)."""
    if runtime_dir is None:
        return None
    path = Path(runtime_dir) / INSTALL_SOURCE_NAME
    try:
        document = json.loads(path.read_text(encoding="utf-8").lstrip("\ufeff"))
    except FileNotFoundError:
        return None
    except (OSError, UnicodeDecodeError, ValueError) as error:
        log.warning("cannot read %s: %s", path, error)
        document = None
    manager = document.get("manager") if isinstance(document, dict) else None
    if not isinstance(manager, str) or not manager.strip():
        return {"manager": UNKNOWN_MANAGER, "package": "tarnbo"}
    package = document.get("package")
    return {
        "manager": manager.strip(),
        "package": package.strip() if isinstance(package, str) and package.strip() else "tarnbo",
    }


def package_manager_hint(source: dict[str, str], version: str) -> str:
    if source["manager"] == "dpkg":
        return (f"发现新版本 {version}。本机的 Tarnbo 由系统软件包管理器安装，请从官网下载新版 .deb 安装包，"
                f"再用系统的软件包工具安装（例如 sudo apt install ./{source['package']}_{version}_amd64.deb）。")
    if source["manager"] == UNKNOWN_MANAGER:
        return f"发现新版本 {version}。无法确定本机 Tarnbo 的安装方式，请从官网下载新版本安装。"
    return f"发现新版本 {version}。本机的 Tarnbo 由 {source['manager']} 安装，请用它安装新版本。"


# -- versions and platforms --------------------------------------------------


def current_platform() -> str:
    system = "windows" if os.name == "nt" else ("macos" if platform.system() == "Darwin" else "linux")
    machine = platform.machine().lower()
    machine = {"amd64": "x86_64", "x64": "x86_64", "arm64": "aarch64"}.get(machine, machine)
    return f"{system}-{machine}"


def version_key(text: str) -> tuple[int, ...] | None:
    match = _VERSION.match(str(text).strip())
    if not match:
        return None
    parts = [int(part) for part in match.group(1).split(".")]
    while len(parts) < 4:
        parts.append(0)
    return tuple(parts)


def is_newer(candidate: str, current: str) -> bool:
    new, old = version_key(candidate), version_key(current)
    return new is not None and old is not None and new > old


# -- the feed ----------------------------------------------------------------


def _allowed_address(url: str) -> bool:
    """HTTPS anywhere; plain HTTP only on the loopback address (development
    and tests), where nobody on the way can change what arrives."""
    parts = urlsplit(url)
    if parts.scheme == "https" and parts.hostname:
        return True
    if parts.scheme != "http" or not parts.hostname:
        return False
    if parts.hostname == "localhost":
        return True
    try:
        return ipaddress.ip_address(parts.hostname).is_loopback
    except ValueError:
        return False


def _client(settings: PanelSettings, url: str) -> httpx.Client:
    import httpx
    loopback = urlsplit(url).scheme == "http"
    timeout = httpx.Timeout(settings.update_timeout_seconds)
    return httpx.Client(timeout=timeout, follow_redirects=False, trust_env=not loopback)


def public_key(settings: PanelSettings):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

    try:
        raw = base64.b64decode(settings.update_public_key, validate=True)
        return Ed25519PublicKey.from_public_bytes(raw)
    except (binascii.Error, ValueError) as error:
        raise UpdateRefused("更新签名公钥配置无效，无法校验更新。", "bad_public_key", 500) from error


def verify_feed(document: Any, settings: PanelSettings) -> dict[str, Any]:
    """The manifest of a feed document whose signature holds, else a refusal."""
    from cryptography.exceptions import InvalidSignature

    if not isinstance(document, dict) or document.get("format") != FEED_FORMAT:
        raise UpdateRefused("更新源返回的不是 Tarnbo 更新清单。", "feed_invalid", 502)
    manifest_text, signature_text = document.get("manifest"), document.get("signature")
    if not isinstance(signature_text, str) or not signature_text:
        raise UpdateRefused("更新清单没有签名，已拒绝。", "feed_unsigned", 502)
    try:
        manifest_bytes = base64.b64decode(manifest_text if isinstance(manifest_text, str) else "", validate=True)
        signature = base64.b64decode(signature_text, validate=True)
    except (binascii.Error, ValueError) as error:
        raise UpdateRefused("更新清单格式错误，已拒绝。", "feed_invalid", 502) from error
    try:
        public_key(settings).verify(signature, manifest_bytes)
    except InvalidSignature as error:
        raise UpdateRefused("更新清单签名校验失败，已拒绝。", "feed_signature_invalid", 502) from error
    try:
        manifest = json.loads(manifest_bytes.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise UpdateRefused("更新清单格式错误，已拒绝。", "feed_invalid", 502) from error
    if not isinstance(manifest, dict) or not isinstance(manifest.get("entries"), dict):
        raise UpdateRefused("更新清单格式错误，已拒绝。", "feed_invalid", 502)
    return manifest


def fetch_feed(settings: PanelSettings) -> dict[str, Any]:
    import httpx
    url = settings.update_feed_url
    if not url:
        raise UpdateRefused("尚未配置更新源。", "feed_not_configured", 400)
    if not _allowed_address(url):
        raise UpdateRefused("更新源地址必须使用 HTTPS。", "feed_address_rejected", 400)
    body = bytearray()
    try:
        with _client(settings, url) as client, client.stream("GET", url, headers={"Accept": "application/json"}) as answer:
            if answer.status_code != 200:
                raise UpdateRefused(f"更新源暂时不可用（HTTP {answer.status_code}）。", "feed_unreachable", 502)
            for piece in answer.iter_bytes():
                body += piece
                if len(body) > MAX_FEED_BYTES:
                    raise UpdateRefused("更新源返回的清单过大，已拒绝。", "feed_too_large", 502)
    except httpx.TimeoutException as error:
        raise UpdateRefused("连接更新源超时，请检查网络后重试。", "feed_timeout", 504) from error
    except httpx.HTTPError as error:
        raise UpdateRefused("无法连接更新源，请检查网络后重试。", "feed_unreachable", 502) from error
    try:
        document = json.loads(bytes(body).decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise UpdateRefused("更新源返回的内容不是有效的 JSON。", "feed_invalid", 502) from error
    return verify_feed(document, settings)


def feed_entry(manifest: dict[str, Any], settings: PanelSettings, platform_name: str | None = None) -> FeedEntry:
    name = platform_name or current_platform()
    entry = manifest["entries"].get(name)
    if not isinstance(entry, dict):
        raise UpdateRefused(f"更新源中没有适用于本机系统（{name}）的版本。", "no_entry", 404)
    version, url = entry.get("version"), entry.get("package_url")
    size, digest = entry.get("package_size"), entry.get("package_sha256")
    if (not isinstance(version, str) or version_key(version) is None or not isinstance(url, str) or not url
            or not isinstance(size, int) or isinstance(size, bool) or size <= 0
            or not isinstance(digest, str) or not _SHA256.match(digest)):
        raise UpdateRefused("更新清单中的版本信息不完整，已拒绝。", "feed_invalid", 502)
    package_url = urljoin(settings.update_feed_url, url)
    if not _allowed_address(package_url):
        raise UpdateRefused("更新包地址必须使用 HTTPS，已拒绝。", "package_address_rejected", 502)
    return FeedEntry(name, version.strip().lstrip("v"), package_url, size, digest.lower())


# -- check -------------------------------------------------------------------


def check(settings: PanelSettings) -> dict[str, Any]:
    current = settings.app_version
    entry = feed_entry(fetch_feed(settings), settings)
    available = is_newer(entry.version, current)
    answer: dict[str, Any] = {
        "success": True,
        "available": available,
        "version": entry.version,
        "current_version": current,
        "platform": entry.platform,
        "package_size": entry.package_size,
        "handoff_supported": True,
        "message": f"发现新版本 {entry.version}。" if available else "当前已经是最新版本。",
    }
    source = package_manager_install(settings.runtime_dir)
    if source is not None:
        answer["handoff_supported"] = False
        answer["install_source"] = source
        if available:
            answer["message"] = package_manager_hint(source, entry.version)
    return answer


# -- download progress (one install at a time) --------------------------------

_install_lock = threading.Lock()
_progress_lock = threading.Lock()
_progress: dict[str, Any] = {"state": "idle"}


def _set_progress(**values: Any) -> None:
    with _progress_lock:
        _progress.clear()
        _progress.update(values)


def progress() -> dict[str, Any]:
    with _progress_lock:
        return dict(_progress)


# -- install -----------------------------------------------------------------


def _remove(path: Path) -> None:
    try:
        path.unlink()
    except FileNotFoundError:
        pass


def _download(settings: PanelSettings, entry: FeedEntry, part: Path) -> None:
    """Fetches the package into ``part``, continuing a partial file with a
    range request; never writes more than the manifest's size."""
    import httpx
    have = part.stat().st_size if part.exists() else 0
    if have > entry.package_size:
        _remove(part)
        have = 0
    if have == entry.package_size:
        return
    headers = {"Range": f"bytes={have}-"} if have else {}
    try:
        with _client(settings, entry.package_url) as client, \
                client.stream("GET", entry.package_url, headers=headers) as answer:
            if answer.status_code == 206 and have:
                match = re.match(r"bytes (\d+)-", answer.headers.get("content-range", ""))
                if not match or int(match.group(1)) != have:
                    raise UpdateRefused("更新服务器的续传应答无效，请重试。", "download_failed", 502)
                mode = "ab"
            elif answer.status_code == 200:
                have, mode = 0, "wb"
            else:
                raise UpdateRefused(f"下载更新包失败（HTTP {answer.status_code}）。", "download_failed", 502)
            with open(part, mode) as out:
                for piece in answer.iter_bytes():
                    have += len(piece)
                    if have > entry.package_size:
                        out.close()
                        _remove(part)
                        raise UpdateRefused("更新包大小与清单不符，已拒绝。", "size_mismatch", 502)
                    out.write(piece)
                    _set_progress(state="downloading", version=entry.version, received=have, total=entry.package_size)
    except httpx.TimeoutException as error:
        raise UpdateRefused("下载更新包超时，请检查网络后重试（已下载的部分会继续使用）。", "download_timeout", 504) from error
    except httpx.HTTPError as error:
        raise UpdateRefused("下载更新包中断，请检查网络后重试（已下载的部分会继续使用）。", "download_failed", 502) from error


def _sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        for piece in iter(lambda: source.read(DOWNLOAD_CHUNK), b""):
            digest.update(piece)
    return digest.hexdigest()


def _package_name(entry: FeedEntry) -> str:
    extension = ".zip" if entry.platform.startswith("windows") else ".tar.gz"
    return f"{PACKAGE_PREFIX}{entry.version}-{entry.platform}{extension}"


def _clear_staged(paths: RuntimePaths) -> None:
    """Takes away what a previous attempt staged, so that a refused attempt
    leaves nothing the shell could pick up."""
    staging = paths.staging_dir
    for path in (paths.update_request_file, paths.staging_status_file, staging / STAGED_MANIFEST_NAME,
                 staging / UPDATE_PLAN_NAME):
        _remove(path)
    for old in staging.glob(f"{PACKAGE_PREFIX}*"):
        if old.is_file():
            _remove(old)


def _write_json(path: Path, document: dict[str, Any]) -> None:
    write_text_atomically(path, json.dumps(document, ensure_ascii=False, indent=2) + "\n")


def install(settings: PanelSettings, paths: RuntimePaths) -> dict[str, Any]:
    if not _install_lock.acquire(blocking=False):
        raise UpdateRefused("更新包正在下载中，请稍候。", "install_busy", 409)
    try:
        return _install(settings, paths)
    finally:
        _install_lock.release()


def _install(settings: PanelSettings, paths: RuntimePaths) -> dict[str, Any]:
    staging = paths.staging_dir
    _set_progress(state="checking")
    try:
        source = package_manager_install(settings.runtime_dir)
        if source is not None:
            raise UpdateRefused(
                "本机的 Tarnbo 由系统软件包管理器安装，不能在应用内更新；请下载新版安装包并用系统的软件包工具安装。"
                if source["manager"] != UNKNOWN_MANAGER else
                "无法确定本机 Tarnbo 的安装方式，不能在应用内更新；请从官网下载新版本安装。",
                "package_manager_install", 409)
        staging.mkdir(parents=True, exist_ok=True)
        _clear_staged(paths)
        entry = feed_entry(fetch_feed(settings), settings)
        if not is_newer(entry.version, settings.app_version):
            raise UpdateRefused(
                f"更新源中的版本 {entry.version} 不比当前版本 {settings.app_version} 新，已拒绝安装。", "not_newer", 409)
        if entry.package_size > settings.update_max_package_bytes:
            raise UpdateRefused("更新包超过允许的大小，已拒绝。", "package_too_large", 502)
        downloads = staging / DOWNLOADS_FOLDER
        downloads.mkdir(exist_ok=True)
        part = downloads / f"{entry.package_sha256}.part"
        for stale in downloads.glob("*.part"):
            if stale != part:
                _remove(stale)
        _set_progress(state="downloading", version=entry.version, received=part.stat().st_size if part.exists() else 0,
                      total=entry.package_size)
        _download(settings, entry, part)
        _set_progress(state="verifying", version=entry.version, received=entry.package_size, total=entry.package_size)
        if part.stat().st_size != entry.package_size:
            _remove(part)
            raise UpdateRefused("更新包大小与清单不符，已拒绝。", "size_mismatch", 502)
        if _sha256(part) != entry.package_sha256:
            _remove(part)
            raise UpdateRefused("更新包 SHA256 校验失败，已拒绝。", "sha256_mismatch", 502)
        package = staging / _package_name(entry)
        os.replace(part, package)
        request_id = f"app-update-{uuid.uuid4().hex[:16]}"
        now = time.time()
        _write_json(staging / STAGED_MANIFEST_NAME, {
            "schema_version": "1.0.0",
            "app_version": entry.version,
            "runtime_version": entry.version,
            "platform": entry.platform,
            "package_url": entry.package_url,
            "package_sha256": entry.package_sha256,
            "package_size": entry.package_size,
        })
        _write_json(paths.staging_status_file, {
            "status": "ready",
            "version": entry.version,
            "package_path": str(package),
            "package_sha256": entry.package_sha256,
            "package_size": entry.package_size,
            "staged_at": now,
        })
        _write_json(paths.update_request_file, {
            "status": "ready",
            "request_id": request_id,
            "version": entry.version,
            "platform": entry.platform,
            "package_path": str(package),
            "package_size": entry.package_size,
            "package_sha256": entry.package_sha256,
            "created_at": now,
        })
        log.info("staged update %s (%d bytes) for hand-off %s", entry.version, entry.package_size, request_id)
        _set_progress(state="ready", version=entry.version, received=entry.package_size, total=entry.package_size)
        return {
            "success": True,
            "handoff_required": True,
            "version": entry.version,
            "request_id": request_id,
            "message": f"新版本 {entry.version} 已下载并校验，等待桌面应用完成安装。",
        }
    except UpdateRefused as refusal:
        _set_progress(state="failed", message=refusal.message)
        raise


# -- the update helper's outcome -----------------------------------------------


def last_result(paths: RuntimePaths) -> dict[str, Any]:
    try:
        document = json.loads(paths.update_helper_result_file.read_text(encoding="utf-8").lstrip("\ufeff"))
    except FileNotFoundError:
        return {"exists": False}
    except (OSError, UnicodeDecodeError, ValueError):
        return {"exists": True, "success": False, "message": "更新结果文件无法读取。", "finished_at": None}
    if not isinstance(document, dict):
        return {"exists": True, "success": False, "message": "更新结果文件无法读取。", "finished_at": None}
    finished = document.get("finished_at")
    return {
        "exists": True,
        "success": document.get("success") is True,
        "message": str(document.get("message") or ""),
        "version": str(document.get("version") or ""),
        "request_id": str(document.get("request_id") or ""),
        "rolled_back": document.get("rolled_back") is True,
        "finished_at": finished if isinstance(finished, (int, float)) and not isinstance(finished, bool) else None,
    }
