"""Signed application updates against a loopback feed server: the check, the
download (resumed, bounded), the verification, the staged hand-off request,
the refusals that leave nothing staged, the package-manager installation and
the update helper's last result; then the endpoints over HTTP."""

from __future__ import annotations

import base64
import hashlib
import json
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))

from panel_settings import get_settings  # noqa: E402
from services import app_update  # noqa: E402
from update_feed import FeedServer, entry_for, new_signing_key, public_key_text  # noqa: E402
from utils.runtime_paths import get_runtime_paths  # noqa: E402

PLATFORM = app_update.current_platform()


@pytest.fixture(scope="module")
def key():
    return new_signing_key()


@pytest.fixture
def feed(tmp_path, key):
    server = FeedServer(tmp_path / "feed")
    package = server.folder / "tarnbo-0.1.37.tar.gz"
    package.write_bytes(os.urandom(300_000))
    server.package = package
    server.publish({PLATFORM: entry_for(package, "0.1.37")}, key)
    yield server
    server.close()


@pytest.fixture
def runtime_dir(tmp_path):
    folder = tmp_path / "KorvelOperator"
    folder.mkdir()
    return folder


def settings_for(feed: FeedServer, key, runtime_dir: Path, **extra: str):
    env = {"APP_UPDATE_FEED_URL": feed.url(), "APP_UPDATE_PUBLIC_KEY": public_key_text(key),
           "KORVEL_APP_VERSION": "0.1.36", "KORVEL_RUNTIME_DIR": str(runtime_dir),
           "APP_UPDATE_TIMEOUT_SECONDS": "1", **extra}
    return get_settings(env)


def paths_of(user_data: Path):
    return get_runtime_paths({"KORVEL_USER_DATA_DIR": str(user_data)})


def staged_names(staging: Path) -> list[str]:
    if not staging.exists():
        return []
    return sorted(p.name for p in staging.iterdir() if p.is_file())


# -- check ---------------------------------------------------------------------


@pytest.mark.parametrize("current, available, message", [
    ("0.1.36", True, "发现新版本 0.1.37。"),
    ("0.1.37", False, "当前已经是最新版本。"),
    ("0.2.0", False, "当前已经是最新版本。"),
])
def test_check_compares_the_feed_version_with_the_running_one(feed, key, runtime_dir, current, available, message):
    answer = app_update.check(settings_for(feed, key, runtime_dir, KORVEL_APP_VERSION=current))
    assert answer["success"] is True and answer["available"] is available
    assert answer["version"] == "0.1.37" and answer["message"] == message and answer["handoff_supported"] is True


def test_versions_compare_by_number_not_by_text():
    assert app_update.is_newer("0.1.10", "0.1.9")
    assert app_update.is_newer("v1.0", "0.9.99")
    assert not app_update.is_newer("0.1.36", "0.1.36.0")
    assert not app_update.is_newer("0.1.37-beta", "0.1.36"), "an unreadable version is never newer"


def tampered(feed: FeedServer, key):
    document = json.loads((feed.folder / "feed.json").read_text())
    manifest = json.loads(base64.b64decode(document["manifest"]))
    manifest["entries"][PLATFORM]["package_url"] = "http://127.0.0.1:9/evil.tar.gz"
    document["manifest"] = base64.b64encode(json.dumps(manifest).encode()).decode()
    feed.write("feed.json", json.dumps(document))


def unsigned(feed: FeedServer, key):
    document = json.loads((feed.folder / "feed.json").read_text())
    del document["signature"]
    feed.write("feed.json", json.dumps(document))


FEED_FAULTS = [
    ("unsigned", unsigned, "feed_unsigned", "更新清单没有签名，已拒绝。"),
    ("signed with another key", lambda f, k: f.publish({PLATFORM: entry_for(f.package, "0.1.37")}, new_signing_key()),
     "feed_signature_invalid", "更新清单签名校验失败，已拒绝。"),
    ("manifest changed after signing", tampered, "feed_signature_invalid", "更新清单签名校验失败，已拒绝。"),
    ("not JSON", lambda f, k: f.write("feed.json", "<html>hello</html>"), "feed_invalid", "更新源返回的内容不是有效的 JSON。"),
    ("oversized", lambda f, k: f.write("feed.json", " " * (300 * 1024)), "feed_too_large", "更新源返回的清单过大，已拒绝。"),
    ("missing", lambda f, k: (f.folder / "feed.json").unlink(), "feed_unreachable", "更新源暂时不可用（HTTP 404）。"),
    ("slow", lambda f, k: setattr(f, "stall", 2.5), "feed_timeout", "连接更新源超时，请检查网络后重试。"),
    ("no entry for this system", lambda f, k: f.publish({"plan9-mips": entry_for(f.package, "0.1.37")}, k),
     "no_entry", f"更新源中没有适用于本机系统（{PLATFORM}）的版本。"),
    ("entry without a digest",
     lambda f, k: f.publish({PLATFORM: entry_for(f.package, "0.1.37", package_sha256="abc")}, k),
     "feed_invalid", "更新清单中的版本信息不完整，已拒绝。"),
    ("package on plain HTTP elsewhere",
     lambda f, k: f.publish({PLATFORM: entry_for(f.package, "0.1.37", url="http://updates.example/p.tar.gz")}, k),
     "package_address_rejected", "更新包地址必须使用 HTTPS，已拒绝。"),
]


@pytest.mark.parametrize("case, spoil, code, message", FEED_FAULTS, ids=[case[0] for case in FEED_FAULTS])
def test_a_bad_feed_is_refused_by_check_and_install_and_nothing_is_staged(
        feed, key, runtime_dir, tmp_path, case, spoil, code, message):
    spoil(feed, key)
    settings = settings_for(feed, key, runtime_dir)
    with pytest.raises(app_update.UpdateRefused) as refused:
        app_update.check(settings)
    assert (refused.value.code, refused.value.message) == (code, message)
    paths = paths_of(tmp_path)
    staging = paths.staging_dir
    with pytest.raises(app_update.UpdateRefused) as refused:
        app_update.install(settings, paths)
    assert refused.value.code == code
    assert staged_names(staging) == []


def test_feed_addresses_must_be_https_except_on_loopback(key, runtime_dir):
    for url, allowed in [("https://updates.example/feed.json", True), ("http://127.0.0.1:9/feed.json", True),
                         ("http://localhost:9/feed.json", True), ("http://updates.example/feed.json", False),
                         ("file:///etc/passwd", False), ("ftp://updates.example/feed", False)]:
        assert app_update._allowed_address(url) is allowed, url
    settings = get_settings({"APP_UPDATE_FEED_URL": "http://updates.example/feed.json"})
    with pytest.raises(app_update.UpdateRefused, match="HTTPS"):
        app_update.check(settings)
    with pytest.raises(app_update.UpdateRefused, match="尚未配置更新源"):
        app_update.check(get_settings({}))


def test_the_built_in_key_refuses_a_feed_signed_with_another_key(feed, key, runtime_dir):
    settings = settings_for(feed, key, runtime_dir, APP_UPDATE_PUBLIC_KEY="")
    with pytest.raises(app_update.UpdateRefused, match="签名校验失败"):
        app_update.check(settings)


# -- install ---------------------------------------------------------------------


def test_install_downloads_verifies_and_writes_the_handoff_request(feed, key, runtime_dir, tmp_path):
    paths = paths_of(tmp_path)
    staging = paths.staging_dir
    answer = app_update.install(settings_for(feed, key, runtime_dir), paths)
    assert answer["success"] is True and answer["handoff_required"] is True and answer["version"] == "0.1.37"
    package = staging / f"tarnbo-0.1.37-{PLATFORM}.tar.gz"
    assert package.read_bytes() == feed.package.read_bytes()
    request = json.loads((staging / "windows_update_request.json").read_text("utf-8"))
    assert request["status"] == "ready" and request["request_id"] == answer["request_id"]
    assert request["package_path"] == str(package)
    assert request["package_size"] == 300_000
    assert request["package_sha256"] == hashlib.sha256(package.read_bytes()).hexdigest()
    manifest = json.loads((staging / "staged_manifest.json").read_text("utf-8"))
    assert set(manifest) >= {"schema_version", "app_version", "runtime_version", "platform", "package_url",
                             "package_sha256", "package_size"}
    status = json.loads((staging / "staging_status.json").read_text("utf-8"))
    assert status["status"] == "ready" and status["package_sha256"] == request["package_sha256"]
    assert app_update.progress()["state"] == "ready"
    assert not list((staging / "downloads").iterdir()), "no partial download left"


def test_an_interrupted_download_is_resumed_with_a_range_request(feed, key, runtime_dir, tmp_path):
    paths = paths_of(tmp_path)
    staging = paths.staging_dir
    settings = settings_for(feed, key, runtime_dir)
    feed.cut_after = 120_000
    with pytest.raises(app_update.UpdateRefused) as refused:
        app_update.install(settings, paths)
    assert refused.value.code == "download_failed"
    assert "windows_update_request.json" not in staged_names(staging)
    partial = next((staging / "downloads").iterdir())
    kept = partial.stat().st_size
    assert 0 < kept <= 120_000
    answer = app_update.install(settings, paths)
    assert answer["handoff_required"] is True
    package_requests = [wanted for path, wanted in feed.requests if path.endswith(".tar.gz")]
    assert package_requests == [None, f"bytes={kept}-"]
    assert (staging / f"tarnbo-0.1.37-{PLATFORM}.tar.gz").read_bytes() == feed.package.read_bytes()


def test_a_server_without_ranges_starts_the_download_over(feed, key, runtime_dir, tmp_path):
    paths = paths_of(tmp_path)
    staging = paths.staging_dir
    settings = settings_for(feed, key, runtime_dir)
    feed.cut_after, feed.ranges = 50_000, False
    with pytest.raises(app_update.UpdateRefused):
        app_update.install(settings, paths)
    assert app_update.install(settings, paths)["handoff_required"] is True
    assert (staging / f"tarnbo-0.1.37-{PLATFORM}.tar.gz").read_bytes() == feed.package.read_bytes()


PACKAGE_FAULTS = [
    ("content differs from the digest", lambda f: f.package.write_bytes(os.urandom(300_000)), {},
     "sha256_mismatch", "更新包 SHA256 校验失败，已拒绝。"),
    ("longer than announced", lambda f: f.package.write_bytes(os.urandom(300_001)), {},
     "size_mismatch", "更新包大小与清单不符，已拒绝。"),
    ("shorter than announced", lambda f: f.package.write_bytes(os.urandom(299_000)), {},
     "size_mismatch", "更新包大小与清单不符，已拒绝。"),
    ("larger than allowed", lambda f: None, {"APP_UPDATE_MAX_PACKAGE_MB": "1", "_size": 2 * 1024 * 1024},
     "package_too_large", "更新包超过允许的大小，已拒绝。"),
    ("not newer", lambda f: None, {"KORVEL_APP_VERSION": "0.1.37"},
     "not_newer", "更新源中的版本 0.1.37 不比当前版本 0.1.37 新，已拒绝安装。"),
]


@pytest.mark.parametrize("case, spoil, extra, code, message", PACKAGE_FAULTS, ids=[c[0] for c in PACKAGE_FAULTS])
def test_a_bad_package_is_refused_and_nothing_is_staged(feed, key, runtime_dir, tmp_path,
                                                         case, spoil, extra, code, message):
    extra = dict(extra)
    size = extra.pop("_size", None)
    if size:
        feed.package.write_bytes(os.urandom(size))
        feed.publish({PLATFORM: entry_for(feed.package, "0.1.37")}, key)
    spoil(feed)
    paths = paths_of(tmp_path)
    staging = paths.staging_dir
    staging.mkdir()
    # What an earlier attempt left must not be picked up after this one.
    (staging / "windows_update_request.json").write_text('{"status": "ready"}')
    with pytest.raises(app_update.UpdateRefused) as refused:
        app_update.install(settings_for(feed, key, runtime_dir, **extra), paths)
    assert (refused.value.code, refused.value.message) == (code, message)
    assert staged_names(staging) == []
    assert not any((staging / "downloads").glob("*")) if (staging / "downloads").exists() else True


# -- installed by a package manager ------------------------------------------------------


@pytest.mark.parametrize("content, expected", [
    (None, None),
    ('{"manager": "dpkg", "package": "tarnbo"}', {"manager": "dpkg", "package": "tarnbo"}),
    ('\ufeff{"manager": "dpkg"}', {"manager": "dpkg", "package": "tarnbo"}),
    # a file whose owner cannot be told: never handed to the update helper
    ('{"manager": ""}', {"manager": "unknown", "package": "tarnbo"}),
    ('["dpkg"]', {"manager": "unknown", "package": "tarnbo"}),
    ("not json", {"manager": "unknown", "package": "tarnbo"}),
])
def test_package_manager_installation_is_read_from_the_runtime_folder(runtime_dir, content, expected):
    if content is not None:
        (runtime_dir / "install_source.json").write_text(content, "utf-8")
    assert app_update.package_manager_install(runtime_dir) == expected


def test_a_package_manager_installation_is_told_how_to_update_and_not_handed_over(feed, key, runtime_dir, tmp_path):
    (runtime_dir / "install_source.json").write_text('{"manager": "dpkg", "package": "tarnbo"}', "utf-8")
    settings = settings_for(feed, key, runtime_dir)
    answer = app_update.check(settings)
    assert answer["available"] is True and answer["handoff_supported"] is False
    assert ".deb" in answer["message"] and "sudo apt install ./tarnbo_0.1.37_amd64.deb" in answer["message"]
    paths = paths_of(tmp_path)
    staging = paths.staging_dir
    with pytest.raises(app_update.UpdateRefused) as refused:
        app_update.install(settings, paths)
    assert refused.value.code == "package_manager_install" and refused.value.status == 409
    assert staged_names(staging) == []
    assert [path for path, _ in feed.requests if path.endswith(".tar.gz")] == [], "nothing downloaded"


# -- the helper's last result ---------------------------------------------------------------


@pytest.mark.parametrize("content, expected", [
    (None, {"exists": False}),
    ('{"request_id": "r", "success": false, "message": "boom", "version": "0.1.37", "finished_at": 12.5,'
     ' "rolled_back": true}',
     {"exists": True, "success": False, "message": "boom", "version": "0.1.37", "request_id": "r",
      "rolled_back": True, "finished_at": 12.5}),
    ('\ufeff{"success": true, "message": "ok"}',
     {"exists": True, "success": True, "message": "ok", "version": "", "request_id": "", "rolled_back": False,
      "finished_at": None}),
    ("{broken", {"exists": True, "success": False, "message": "更新结果文件无法读取。", "finished_at": None}),
])
def test_last_result_reads_the_helpers_outcome(tmp_path, content, expected):
    if content is not None:
        (tmp_path / "staging").mkdir()
        (tmp_path / "staging" / "update_helper_result.json").write_text(content, "utf-8")
    assert app_update.last_result(paths_of(tmp_path)) == expected


# -- over HTTP ---------------------------------------------------------------------------------


def test_endpoints_over_http(start_panel, feed, key, tmp_path, runtime_dir):
    panel = start_panel(APP_UPDATE_FEED_URL=feed.url(), APP_UPDATE_PUBLIC_KEY=public_key_text(key),
                        KORVEL_RUNTIME_DIR=str(runtime_dir), APP_DOWNLOAD_PAGE_URL="https://tarnbo.example/download")
    with panel.client() as client:
        assert client.get("/api/app-update/check").status_code == 401
        panel.login(client)
        check = client.get("/api/app-update/check").json()
        assert check["available"] is True and check["version"] == "0.1.37"
        assert check["download_page_url"] == "https://tarnbo.example/download"
        assert client.get("/api/app-update/last-result").json()["result"] == {"exists": False}
        # The request guard: no anti-forgery token, no install.
        refused = client.post("/api/app-update/install", headers={"X-Korvel-Token": "forged"})
        assert refused.status_code == 403
        assert not (panel.user_data / "staging" / "windows_update_request.json").exists()
        answer = client.post("/api/app-update/install")
        assert answer.status_code == 200 and answer.json()["handoff_required"] is True
        request = json.loads((panel.user_data / "staging" / "windows_update_request.json").read_text("utf-8"))
        assert Path(request["package_path"]).parent == panel.user_data / "staging"
        assert client.get("/api/app-update/progress").json()["state"] == "ready"
        (panel.user_data / "staging" / "update_helper_result.json").write_text(
            json.dumps({"success": True, "message": "installed", "version": "0.1.37", "finished_at": 1.0}))
        result = client.get("/api/app-update/last-result").json()["result"]
        assert result["exists"] is True and result["success"] is True
