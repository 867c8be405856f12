"""Cloud configuration: fetching from a loopback configuration source, the
change notice, acknowledging and applying (with its backup and its all-or-
nothing write), and the answers of a source that misbehaves."""

from __future__ import annotations

import json
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import wait_until

DOCUMENT = {
    "updated_at": "2026-12-01 10:00",
    "ai_params": {"REPLY_STYLE_PRESET": "亲切店主", "AI_TEMPERATURE": 0.7, "AI_MAX_TOKENS": 300, "RAG_TOP_K": 5,
                  "API_KEY": "cloud-must-not-write-this"},
    "custom_prompt": "回复时称呼买家为“亲”。\n不要提及其他平台。",
    "prompts": {"default_prompt.txt": "云端系统提示词\n", "cloud_extra.txt": "云端附加模板\n"},
    "kb_text": "问：能包邮吗？\n答：江浙沪包邮。\n\n问：有发票吗\n答：可以开电子发票，\n下单后联系客服。",
    "rules_yaml": "global:\n  quiet_hours: '23:00-07:00'\nrules:\n  - name: buyer_refund\n    title: 退款提醒\n"
                  "    keywords: [退款, 退货]\n    level: critical\n",
    "reply_rules": [{"pattern": "在吗", "reply_text": "在的，请问有什么可以帮您？", "priority": 200},
                    {"pattern": "^\\d+元$", "match_type": "regex", "response_type": "manual"}],
}


class Source:
    """A configuration source on loopback whose answer a test chooses."""

    def __init__(self) -> None:
        self.body: bytes = json.dumps(DOCUMENT, ensure_ascii=False).encode()
        self.status = 200
        self.delay = 0.0
        self.headers: dict[str, str] = {"Content-Type": "application/json"}
        self.requests = 0
        source = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802
                source.requests += 1
                self.send_response(source.status)
                for name, value in source.headers.items():
                    self.send_header(name, value)
                self.end_headers()
                if source.delay:
                    self.wfile.write(source.body[:10])
                    self.wfile.flush()
                    time.sleep(source.delay)
                    self.wfile.write(source.body[10:])
                else:
                    self.wfile.write(source.body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/tarnbo/config.json"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def serve(self, document) -> None:
        self.body = json.dumps(document, ensure_ascii=False).encode()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def source():
    server = Source()
    yield server
    server.close()


@pytest.fixture
def local(isolated_environ, source, monkeypatch):
    """The panel's modules in this process on a fresh user-data root whose
    configuration source is the loopback one, with an authorised demo shop
    (the knowledge base belongs to an account)."""
    os.environ.update({"CLOUD_CONFIG_URL": source.url, "CLOUD_CONFIG_ALLOW_LOOPBACK_HTTP": "1",
                       "CLOUD_CONFIG_TIMEOUT_SECONDS": "10"})
    from runtime_setup import prepare_runtime

    prepare_runtime()
    from services import accounts

    accounts.save_authorization("shop-demo", "演示小店", "token-for-tests", endpoint="http://127.0.0.1:1")
    from services.notices import cloud_config

    return cloud_config


def local_state(cloud_config) -> dict:
    view = cloud_config.local_view()
    return {**view, "env": {key: os.environ.get(key) for key in ("REPLY_STYLE_PRESET", "AI_TEMPERATURE",
                                                                 "CUSTOM_SYSTEM_PROMPT", "RAG_TOP_K", "API_KEY")}}


def test_fetch_caches_the_document_and_a_change_waits_for_acknowledgement(local, source):
    assert local.change_summary() == {"pending": False, "fields": [], "source_updated_at": None}
    answer = local.get_view(refresh=True)
    assert answer["success"], answer
    assert answer["cloud_config_cache"]["fetched_at"] > 0
    assert list(answer["view"]) == list(local.FIELDS) and answer["view"]["kb_text"] == DOCUMENT["kb_text"]
    change = local.change_summary()
    assert change["pending"] and change["fields"] == list(local.FIELDS) and change["source_updated_at"] == "2026-12-01 10:00"

    local.acknowledge()
    assert local.change_summary()["pending"] is False
    changed = {**DOCUMENT, "custom_prompt": "新的补充说明", "kb_text": DOCUMENT["kb_text"]}
    source.serve(changed)
    local.fetch()
    assert local.change_summary()["fields"] == ["custom_prompt"]


@pytest.mark.parametrize(
    "setup, code, words",
    [
        (lambda s: setattr(s, "body", b"<html>not json</html>"), "not_json", "JSON"),
        (lambda s: setattr(s, "body", b"[1, 2]"), "not_object", "格式"),
        (lambda s: setattr(s, "body", json.dumps({"prompts": "text"}).encode()), "invalid_field", "prompts"),
        (lambda s: setattr(s, "body", b"{" + b" " * (3 * 1024 * 1024) + b"}"), "too_large", "过大"),
        (lambda s: setattr(s, "status", 500), "http_error", "HTTP 500"),
        (lambda s: (setattr(s, "status", 302), s.headers.update(Location="http://example.invalid/")), "redirect_refused", "跳转"),
        (lambda s: (setattr(s, "delay", 2.0), os.environ.update(CLOUD_CONFIG_TIMEOUT_SECONDS="0.5")), "timeout", "超时"),
    ],
    ids=["not-json", "not-object", "field-type", "oversized", "server-error", "redirect", "slow"],
)
def test_a_misbehaving_source_keeps_the_cached_copy(local, source, setup, code, words):
    assert local.fetch()["success"]
    before = local._store().load()
    setup(source)
    answer = local.get_view(refresh=True)
    assert answer["success"] is False and answer["code"] == code and words in answer["message"], answer
    after = local._store().load()
    assert after.document == before.document and after.fetched_at == before.fetched_at
    assert after.last_error == answer["message"]


def test_unreachable_and_refused_addresses(local, source, monkeypatch):
    port = source.server.server_address[1]
    source.close()
    monkeypatch.setenv("CLOUD_CONFIG_URL", f"http://127.0.0.1:{port}/gone.json")
    assert local.fetch()["code"] == "unreachable"
    for url in ("http://config.example.com/c.json", "ftp://127.0.0.1/c.json", "https://user:pw@example.com/c.json"):
        monkeypatch.setenv("CLOUD_CONFIG_URL", url)
        assert local.fetch()["code"] == "invalid_url", url
    # without the development switch, loopback http is refused too
    monkeypatch.setenv("CLOUD_CONFIG_URL", f"http://127.0.0.1:{port}/c.json")
    monkeypatch.delenv("CLOUD_CONFIG_ALLOW_LOOPBACK_HTTP")
    assert local.fetch()["code"] == "invalid_url"
    monkeypatch.setenv("CLOUD_CONFIG_URL", "")
    assert local.get_view(refresh=True)["code"] == "not_configured"


def test_apply_writes_everything_keeps_a_backup_and_acknowledges(local, source, isolated_environ):
    from services.reply_rules import ReplyRuleService
    from storage.database import get_database

    from services.prompts import PromptTemplates

    PromptTemplates(local._prompts_folder()).ensure_defaults()
    ReplyRuleService(get_database()).create({"pattern": "旧规则", "reply_text": "旧回复"})
    os.environ["API_KEY"] = "local-key"
    before = local_state(local)
    local.fetch()
    answer = local.apply(restart=lambda: (True, True))
    assert answer["success"] and answer["bot_restarted"] is True, answer
    assert [step["step"] for step in answer["steps"]] == [
        "check", "backup", "knowledge_base", "alert_rules", "reply_rules", "prompts", "settings", "restart_bot"]
    assert all(step["success"] for step in answer["steps"])

    after = local_state(local)
    assert after["kb_text"] == "问：能包邮吗？\n答：江浙沪包邮。\n\n问：有发票吗\n答：可以开电子发票，\n下单后联系客服。"
    assert after["prompts"]["default_prompt.txt"] == "云端系统提示词\n" and after["prompts"]["cloud_extra.txt"] == "云端附加模板\n"
    assert "buyer_refund" in after["rules_yaml"] and "23:00-07:00" in after["rules_yaml"]
    assert [(r["pattern"], r["match_type"], r["response_type"]) for r in after["reply_rules"]] == [
        ("在吗", "contains", "text"), ("^\\d+元$", "regex", "manual")]
    assert after["env"]["REPLY_STYLE_PRESET"] == "亲切店主" and after["env"]["AI_TEMPERATURE"] == "0.7"
    assert after["env"]["RAG_TOP_K"] == "5" and after["custom_prompt"] == DOCUMENT["custom_prompt"]
    assert after["env"]["API_KEY"] == "local-key"  # the cloud never writes other settings
    assert local.change_summary()["pending"] is False

    backup = isolated_environ / "backups" / answer["backup"]
    assert json.loads((backup / "reply_rules.json").read_text())[0]["pattern"] == "旧规则"
    assert (backup / "prompts" / "default_prompt.txt").read_text() == before["prompts"]["default_prompt.txt"]
    assert json.loads((backup / "manifest.json").read_text())["absent_prompts"] == ["cloud_extra.txt"]


def test_a_failure_in_the_middle_leaves_the_old_configuration_whole(local, source, monkeypatch):
    from services.reply_rules import ReplyRuleService
    from storage.database import get_database

    ReplyRuleService(get_database()).create({"pattern": "旧规则", "reply_text": "旧回复"})
    before = local_state(local)
    local.fetch()

    def settings_fail(values):
        from services.settings_service import write_settings

        write_settings(dict(list(values.items())[:1]))  # half written, then the disk gives up
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(local, "_write_settings", settings_fail)
    answer = local.apply(restart=lambda: pytest.fail("no restart after a failed apply"))
    assert answer["success"] is False and answer["bot_restarted"] is False
    assert answer["steps"][-1] == {"step": "settings", "success": False, "error": "写入失败，已恢复原有配置。"}
    assert local_state(local) == before
    assert local.change_summary()["pending"] is True


def test_a_document_that_does_not_check_out_writes_nothing(local, source, isolated_environ):
    before = local_state(local)
    source.serve({**DOCUMENT, "rules_yaml": "rules:\n  - name: bad name\n    keywords: [x]\n"})
    local.fetch()
    answer = local.apply(restart=lambda: pytest.fail("nothing to restart"))
    assert answer["success"] is False
    assert answer["steps"] == [{"step": "check_rules_yaml", "success": False, "error": "规则唯一标识只能包含字母、数字和下划线！"}]
    assert local_state(local) == before
    assert not list((isolated_environ / "backups").glob("cloud-config-*"))

    source.serve({**DOCUMENT, "prompts": {"../escape.txt": "x"}})
    local.fetch()
    assert local.apply()["steps"][0]["step"] == "check_prompts"
    source.serve({**DOCUMENT, "kb_text": "答：没有问题的回答"})
    local.fetch()
    assert local.apply()["steps"][0]["step"] == "check_kb_text"


def test_the_panel_fetches_at_start_on_a_schedule_and_answers_over_http(start_panel, source, tmp_path):
    panel = start_panel(CLOUD_CONFIG_URL=source.url, CLOUD_CONFIG_ALLOW_LOOPBACK_HTTP="1", CLOUD_CONFIG_REFRESH_SECONDS="1")
    client = panel.client()
    assert panel.login(client).status_code == 200
    status = wait_until(lambda: (lambda s: s if s["cloud_config_change"]["pending"] else None)(client.get("/api/status").json()))
    assert status["cloud_config_change"]["fields"] == list(DOCUMENT)[1:]
    assert status["config"]["CUSTOM_SYSTEM_PROMPT"] == "" and status["config"]["RAG_TOP_K"] == 3
    first = source.requests
    assert wait_until(lambda: source.requests >= first + 2, timeout=5), "no scheduled fetch"

    assert client.post("/api/cloud-config/ack").json()["success"]
    assert client.get("/api/status").json()["cloud_config_change"]["pending"] is False
    view = client.get("/api/cloud-config", params={"refresh": "1"}).json()
    assert view["success"] and view["view"]["custom_prompt"] == DOCUMENT["custom_prompt"]
    assert "API_KEY" not in json.dumps(view["local"]) and source.url not in json.dumps(view)
    # a state-changing request without the page's token is refused by the guard
    bare = panel.client()
    bare.cookies.update(client.cookies)
    assert bare.post("/api/cloud-config/apply").status_code == 403
