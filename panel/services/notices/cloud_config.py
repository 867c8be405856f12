"""Cloud configuration: a configuration document kept at an address of the
seller's (``CLOUD_CONFIG_URL``), fetched at start, on a schedule and on
request, cached with the time of the fetch, compared with the copy the
seller last acknowledged, and applied to the local configuration on request.

The document is a JSON object with up to six fields (others are ignored):

    ai_params      object: REPLY_STYLE_PRESET, REPLY_STYLE_EXTRA, AI_TEMPERATURE,
                   AI_MAX_TOKENS, RAG_ENABLED, RAG_TOP_K, TOGGLE_KEYWORDS,
                   MANUAL_MODE_TIMEOUT (other keys are never written)
    custom_prompt  text: CUSTOM_SYSTEM_PROMPT
    prompts        object: template file name ("x.txt") -> text
    kb_text        text: question-and-answer pairs, "问：" / "答：" lines,
                   pairs separated by a blank line
    rules_yaml     text: the alert configuration in YAML ({global, rules})
    reply_rules    list of keyword reply rules (the rule form's fields)

and optionally ``updated_at`` (text), shown as the source's time.

Apply is one step: every field is checked first, then what it replaces is
copied to ``backups/cloud-config-<time>/``, then the knowledge base, alert
rules and reply rules are written in one database transaction, inside which
the templates and settings files are written; a failure anywhere rolls the
transaction back and puts the files back from the copy. A running bot is
restarted afterwards.
"""

from __future__ import annotations

import datetime
import ipaddress
import json
import logging
import os
import shutil
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit


from limits import CLOUD_CONFIG_MAX_BYTES as MAX_DOCUMENT_BYTES
from limits import CLOUD_CONFIG_MAX_KB_PAIRS as MAX_KB_PAIRS
from limits import CLOUD_CONFIG_MAX_REPLY_RULES as MAX_REPLY_RULES
from panel_settings import get_cloud_config_settings
from storage.cloud_config import CloudConfigStore
from storage.database import get_database

log = logging.getLogger("korvel.panel.cloud_config")

FIELDS = ("ai_params", "custom_prompt", "prompts", "kb_text", "rules_yaml", "reply_rules")
AI_PARAM_KEYS = ("REPLY_STYLE_PRESET", "REPLY_STYLE_EXTRA", "AI_TEMPERATURE", "AI_MAX_TOKENS", "RAG_ENABLED",
                 "RAG_TOP_K", "TOGGLE_KEYWORDS", "MANUAL_MODE_TIMEOUT")
BACKUP_PREFIX = "cloud-config-"

MESSAGE_NOT_CONFIGURED = "尚未设置云端配置地址（CLOUD_CONFIG_URL）。"
MESSAGE_BAD_URL = "云端配置地址必须是 https:// 开头的完整地址。"
MESSAGE_UNREACHABLE = "无法连接云端配置服务，请检查网络后重试。"
MESSAGE_SLOW = "云端配置服务响应超时，请稍后重试。"
MESSAGE_TOO_LARGE = f"云端配置过大（超过 {MAX_DOCUMENT_BYTES // (1024 * 1024)} MB），已拒绝。"
MESSAGE_NOT_JSON = "云端配置不是有效的 JSON 文档，已忽略。"
MESSAGE_NOT_OBJECT = "云端配置的格式不正确（应为 JSON 对象），已忽略。"
MESSAGE_REDIRECT = "云端配置服务要求跳转到其他地址，已拒绝。"
MESSAGE_NOTHING_TO_APPLY = "还没有可应用的云端配置，请先刷新云端配置。"
MESSAGE_APPLIED = "云端配置已应用到本地。"
MESSAGE_APPLY_FAILED = "云端配置应用失败，本地配置保持不变。"
MESSAGE_ACKNOWLEDGED = "已忽略本次云端配置变更提示。"


class CloudConfigError(Exception):
    def __init__(self, message: str, code: str = "cloud_config_error") -> None:
        super().__init__(message)
        self.message = message
        self.code = code


class FieldError(ValueError):
    def __init__(self, field: str, message: str) -> None:
        super().__init__(message)
        self.field = field
        self.message = message


def _store() -> CloudConfigStore:
    return CloudConfigStore(get_database())


# -- the source's address and the fetch ----------------------------------------------


def _loopback(host: str) -> bool:
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def checked_source_url(url: str, allow_loopback_http: bool) -> str:
    """The configuration source's address, or ``CloudConfigError``: https
    only (http only on loopback, and only when the development setting allows it)."""
    if not url:
        raise CloudConfigError(MESSAGE_NOT_CONFIGURED, "not_configured")
    try:
        parts = urlsplit(url)
        host = parts.hostname or ""
        parts.port  # noqa: B018  (raises for a bad port)
    except ValueError:
        raise CloudConfigError(MESSAGE_BAD_URL, "invalid_url") from None
    if not host or parts.username or parts.password or any(ch.isspace() for ch in url):
        raise CloudConfigError(MESSAGE_BAD_URL, "invalid_url")
    if parts.scheme == "https" or (parts.scheme == "http" and allow_loopback_http and _loopback(host)):
        return url
    raise CloudConfigError(MESSAGE_BAD_URL, "invalid_url")


def download(url: str, timeout: float, max_bytes: int = MAX_DOCUMENT_BYTES) -> bytes:
    """The source's answer body, within ``timeout`` seconds in all and
    ``max_bytes``; ``CloudConfigError`` with a message for the seller otherwise."""
    import httpx
    deadline = time.monotonic() + timeout
    try:
        with httpx.Client(timeout=timeout, trust_env=False, follow_redirects=False) as client:
            with client.stream("GET", url, headers={"Accept": "application/json"}) as response:
                if 300 <= response.status_code < 400:
                    raise CloudConfigError(MESSAGE_REDIRECT, "redirect_refused")
                if response.status_code != 200:
                    raise CloudConfigError(f"云端配置服务返回错误（HTTP {response.status_code}）。", "http_error")
                declared = response.headers.get("content-length", "")
                if declared.isdigit() and int(declared) > max_bytes:
                    raise CloudConfigError(MESSAGE_TOO_LARGE, "too_large")
                body = bytearray()
                for chunk in response.iter_bytes():
                    body.extend(chunk)
                    if len(body) > max_bytes:
                        raise CloudConfigError(MESSAGE_TOO_LARGE, "too_large")
                    if time.monotonic() > deadline:
                        raise CloudConfigError(MESSAGE_SLOW, "timeout")
                return bytes(body)
    except httpx.TimeoutException:
        raise CloudConfigError(MESSAGE_SLOW, "timeout") from None
    except httpx.HTTPError as error:
        log.warning("cloud configuration source unreachable: %s", type(error).__name__)
        raise CloudConfigError(MESSAGE_UNREACHABLE, "unreachable") from None


def parse_document(body: bytes) -> dict[str, Any]:
    """The six fields of a fetched document (absent ones as None) plus
    ``updated_at``; ``CloudConfigError`` for anything that is not such a document."""
    try:
        document = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise CloudConfigError(MESSAGE_NOT_JSON, "not_json") from None
    if not isinstance(document, dict):
        raise CloudConfigError(MESSAGE_NOT_OBJECT, "not_object")
    kinds = {"ai_params": dict, "custom_prompt": str, "prompts": dict, "kb_text": str, "rules_yaml": str,
             "reply_rules": list}
    result: dict[str, Any] = {}
    for field in FIELDS:
        value = document.get(field)
        if value is not None and not isinstance(value, kinds[field]):
            raise CloudConfigError(f"云端配置的字段 {field} 格式不正确，已忽略。", "invalid_field")
        result[field] = value
    updated = document.get("updated_at")
    result["updated_at"] = str(updated)[:64] if isinstance(updated, (str, int, float)) and not isinstance(updated, bool) else None
    return result


_fetch_lock = threading.Lock()


def fetch(now: float | None = None) -> dict[str, Any]:
    """Fetches the document into the cache. A failed fetch keeps the cached
    copy and records the message."""
    settings = get_cloud_config_settings()
    with _fetch_lock:
        try:
            url = checked_source_url(settings.url, settings.allow_loopback_http)
            document = parse_document(download(url, settings.timeout_seconds))
        except CloudConfigError as error:
            if error.code != "not_configured":
                _store().store_failure(error.message, now)
                log.warning("cloud configuration fetch failed: %s", error.code)
            return {"success": False, "code": error.code, "message": error.message}
        updated_at = document.pop("updated_at")
        _store().store_fetched(document, url, updated_at, now)
    log.info("cloud configuration fetched")
    return {"success": True, "message": "云端配置已刷新。"}


# -- change against the acknowledged copy ---------------------------------------------


def changed_fields(document: dict[str, Any] | None, acknowledged: dict[str, Any] | None) -> list[str]:
    if not document:
        return []
    seen = acknowledged or {}
    return [field for field in FIELDS if document.get(field) is not None and document.get(field) != seen.get(field)]


def change_summary() -> dict[str, Any]:
    cache = _store().load()
    fields = changed_fields(cache.document, cache.acknowledged)
    return {"pending": bool(fields), "fields": fields, "source_updated_at": cache.source_updated_at}


def acknowledge(now: float | None = None) -> dict[str, Any]:
    cache = _store().load()
    _store().acknowledge(cache.document, now)
    return {"success": True, "message": MESSAGE_ACKNOWLEDGED}


# -- the local side ---------------------------------------------------------------------


def _prompts_folder() -> Path:
    from services.prompts import templates_folder

    return templates_folder(get_database())


def _kb_scope() -> str:
    from services.kb.scope import current_scope

    return current_scope()


def kb_text_of(pairs) -> str:
    return "\n\n".join(f"问：{pair.q}\n答：{pair.a}" for pair in pairs)


def local_view() -> dict[str, Any]:
    """The local configuration in the cloud document's form."""
    import yaml
    from services.settings_service import setting_text
    from services.alerts import AlertConfigStore
    from storage.kb import KnowledgeStore
    from storage.reply_rules import ReplyRuleStore

    database = get_database()
    folder = _prompts_folder()
    prompts = {}
    if folder.is_dir():
        for path in sorted(folder.glob("*.txt")):
            if path.is_file() and not path.is_symlink():
                prompts[path.name] = path.read_text(encoding="utf-8", errors="replace")
    scope = _kb_scope()
    alert_config = AlertConfigStore(database).load()
    return {
        "ai_params": {key: setting_text(key) for key in AI_PARAM_KEYS if os.environ.get(key, "") != ""},
        "custom_prompt": setting_text("CUSTOM_SYSTEM_PROMPT"),
        "prompts": prompts,
        "kb_text": kb_text_of(KnowledgeStore(database).pairs(scope)) if scope else "",
        "rules_yaml": yaml.safe_dump(alert_config, allow_unicode=True, sort_keys=False) if alert_config.get("rules") else "",
        "reply_rules": [_rule_document(rule) for rule in ReplyRuleStore(database).all()],
    }


RULE_FIELDS = ("scope", "item_id", "match_type", "priority", "response_type", "reply_text", "cooldown_seconds",
               "pattern", "enabled")


def _rule_document(rule: dict[str, Any]) -> dict[str, Any]:
    return {name: rule[name] for name in RULE_FIELDS}


def local_ai_settings(environ=None) -> dict[str, Any]:
    """The settings the status snapshot shows beside the tuning summary, so
    that the page can compare the cloud's AI parameters and prompt."""
    from panel_settings import get_knowledge_settings
    from services.settings_service import setting_text

    env = os.environ if environ is None else environ
    knowledge = get_knowledge_settings(env)
    return {
        "REPLY_STYLE_EXTRA": setting_text("REPLY_STYLE_EXTRA", env),
        "RAG_ENABLED": knowledge.enabled,
        "RAG_TOP_K": knowledge.top_k,
        "TOGGLE_KEYWORDS": setting_text("TOGGLE_KEYWORDS", env),
        "MANUAL_MODE_TIMEOUT": env.get("MANUAL_MODE_TIMEOUT", "").strip() or "3600",
        "CUSTOM_SYSTEM_PROMPT": setting_text("CUSTOM_SYSTEM_PROMPT", env),
    }


def cloud_view() -> dict[str, Any]:
    cache = _store().load()
    settings = get_cloud_config_settings()
    return {
        "success": True,
        "configured": bool(settings.url),
        "view": {field: cache.document.get(field) for field in FIELDS} if cache.document else {},
        "local": local_view(),
        "cloud_config_cache": {
            "fetched_at": cache.fetched_at,
            "source_updated_at": cache.source_updated_at,
            "last_error": cache.last_error,
            "last_attempt_at": cache.last_attempt_at,
        },
        "cloud_config_change": change_summary(),
    }


def get_view(refresh: bool) -> dict[str, Any]:
    answer: dict[str, Any] = {}
    if refresh:
        answer = fetch()
    view = cloud_view()
    if refresh and not answer.get("success"):
        view.update(success=False, code=answer.get("code"), message=answer.get("message"))
    return view


# -- checking a document before it is applied ---------------------------------------------


def parse_kb_text(text: str) -> list[tuple[str, str]]:
    pairs: list[tuple[str, str]] = []
    question: list[str] | None = None
    answer: list[str] | None = None
    current: list[str] | None = None

    def close() -> None:
        nonlocal question, answer, current
        if question is None and answer is None:
            return
        q = "\n".join(question or []).strip()
        a = "\n".join(answer or []).strip()
        if not q or not a:
            raise FieldError("kb_text", f"知识库第 {len(pairs) + 1} 条问答缺少问题或回答。")
        pairs.append((q, a))
        question = answer = current = None

    for raw in text.replace("\r\n", "\n").split("\n"):
        line = raw.strip()
        for marks, kind in ((("问：", "问:", "Q:", "Q："), "q"), (("答：", "答:", "A:", "A："), "a")):
            mark = next((m for m in marks if line.startswith(m)), None)
            if mark:
                break
        if mark and kind == "q":
            close()
            question, current = [line[len(mark):].strip()], None
            current = question
        elif mark and kind == "a":
            if question is None or answer is not None:
                raise FieldError("kb_text", f"知识库第 {len(pairs) + 1} 条问答的“答：”前缺少“问：”。")
            answer = [line[len(mark):].strip()]
            current = answer
        elif not line:
            if answer is not None:
                close()
        elif current is not None:
            current.append(line)
        else:
            raise FieldError("kb_text", f"知识库第 {len(pairs) + 1} 条问答应以“问：”开头。")
        if len(pairs) > MAX_KB_PAIRS:
            raise FieldError("kb_text", f"知识库最多 {MAX_KB_PAIRS} 条问答。")
    close()
    return pairs


def _form_text(value: Any) -> str:
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, (int, float)):
        return f"{value:g}" if isinstance(value, float) else str(value)
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    raise ValueError("not a value")


def _settings_values(document: dict[str, Any]) -> dict[str, str]:
    from services.settings_service import validate_form

    form: dict[str, str] = {}
    extra: dict[str, str] = {}
    params = document.get("ai_params") or {}
    for key, value in params.items():
        if key not in AI_PARAM_KEYS:
            continue  # the cloud never writes other settings
        try:
            text = _form_text(value).strip()
        except ValueError:
            raise FieldError("ai_params", f"AI 参数 {key} 格式不正确。") from None
        if key == "RAG_ENABLED":
            if text.lower() not in ("", "1", "0", "true", "false", "on", "off", "yes", "no"):
                raise FieldError("ai_params", "AI 参数 RAG_ENABLED 只能是开或关。")
            extra[key] = "1" if text.lower() in ("", "1", "true", "on", "yes") else "0"
        elif key == "RAG_TOP_K":
            if not text.isdigit() or not 1 <= int(text) <= 20:
                raise FieldError("ai_params", "AI 参数 RAG_TOP_K 必须是 1 到 20 之间的整数。")
            extra[key] = str(int(text))
        elif key == "TOGGLE_KEYWORDS":
            if len(text) > 500 or not text.isprintable():
                raise FieldError("ai_params", "AI 参数 TOGGLE_KEYWORDS 过长或含有控制字符。")
            extra[key] = text
        else:
            form[key] = text
    if document.get("custom_prompt") is not None:
        form["CUSTOM_SYSTEM_PROMPT"] = document["custom_prompt"].replace("\r\n", "\n")
    values, errors = validate_form(form)
    if errors:
        key, message = next(iter(errors.items()))
        raise FieldError("custom_prompt" if key == "CUSTOM_SYSTEM_PROMPT" else "ai_params", f"{key}：{message}")
    return {**values, **extra}


def prepare(document: dict[str, Any]) -> dict[str, Any]:
    """Everything the document would write, checked; ``FieldError`` otherwise."""
    import yaml
    from services.kb.content import validate_pairs
    from services.alerts import AlertConfigError, normalise_config
    from services.prompts import MAX_TEMPLATE_BYTES, TemplateError, template_path
    from services.reply_rules import RuleInputError, validate_form as validate_rule

    plan: dict[str, Any] = {"settings": _settings_values(document)}

    prompts = document.get("prompts")
    if prompts is not None:
        folder = _prompts_folder()
        checked = {}
        for name, text in prompts.items():
            if not isinstance(text, str):
                raise FieldError("prompts", f"提示词 {name} 的内容必须是文本。")
            try:
                template_path(folder, name)
            except TemplateError as error:
                raise FieldError("prompts", f"提示词 {name}：{error.message}") from None
            if len(text.encode("utf-8")) > MAX_TEMPLATE_BYTES:
                raise FieldError("prompts", f"提示词 {name} 过长。")
            checked[name] = text.replace("\r\n", "\n")
        plan["prompts"] = checked

    if document.get("kb_text") is not None:
        scope = _kb_scope()
        if not scope:
            raise FieldError("kb_text", "知识库属于Korvel账号：请先完成扫码授权，再应用云端知识库。")
        try:
            pairs = validate_pairs([{"q": q, "a": a} for q, a in parse_kb_text(document["kb_text"])])
        except FieldError:
            raise
        except Exception as error:  # KbError carries the message
            raise FieldError("kb_text", getattr(error, "message", "知识库内容不正确。")) from None
        plan["kb"] = (scope, pairs)

    if document.get("rules_yaml") is not None:
        try:
            parsed = yaml.safe_load(document["rules_yaml"]) if document["rules_yaml"].strip() else {"rules": []}
        except yaml.YAMLError:
            raise FieldError("rules_yaml", "规则 YAML 格式不正确。") from None
        try:
            plan["alerts"] = normalise_config(parsed if parsed is not None else {"rules": []}, check_patterns=True)
        except AlertConfigError as error:
            raise FieldError("rules_yaml", error.message) from None

    if document.get("reply_rules") is not None:
        rules = []
        if len(document["reply_rules"]) > MAX_REPLY_RULES:
            raise FieldError("reply_rules", f"关键词规则最多 {MAX_REPLY_RULES} 条。")
        for index, raw in enumerate(document["reply_rules"], start=1):
            if not isinstance(raw, dict):
                raise FieldError("reply_rules", f"第 {index} 条关键词规则格式不正确。")
            try:
                form = {name: _form_text(raw.get(name)) for name in RULE_FIELDS if raw.get(name) is not None}
                rules.append(validate_rule(form))
            except (RuleInputError, ValueError) as error:
                raise FieldError("reply_rules", f"第 {index} 条关键词规则：{getattr(error, 'message', '格式不正确')}") from None
        plan["reply_rules"] = rules
    return plan


# -- applying -------------------------------------------------------------------------------


def _step(steps: list[dict[str, Any]], name: str, success: bool, error: str = "") -> None:
    steps.append({"step": name, "success": success, "error": error})


def _backup(plan: dict[str, Any], now: float) -> Path:
    from services.alerts import AlertConfigStore
    from storage.kb import KnowledgeStore
    from storage.reply_rules import ReplyRuleStore
    from utils.atomic_file import write_text_atomically
    from utils.runtime_paths import get_runtime_paths

    database = get_database()
    stamp = datetime.datetime.fromtimestamp(now).strftime("%Y%m%d-%H%M%S-%f")
    folder = get_runtime_paths().backups_dir / f"{BACKUP_PREFIX}{stamp}"
    folder.mkdir(parents=True, exist_ok=False)
    env_values = {key: os.environ[key] for key in plan["settings"] if key in os.environ}
    manifest: dict[str, Any] = {"created_at": now, "kind": "cloud_config_apply", "settings": sorted(plan["settings"]),
                                "absent_settings": sorted(key for key in plan["settings"] if key not in os.environ)}
    write_text_atomically(folder / "settings.json", json.dumps(env_values, ensure_ascii=False, indent=1))
    if "prompts" in plan:
        source = _prompts_folder()
        (folder / "prompts").mkdir()
        saved, absent = [], []
        for name in plan["prompts"]:
            path = source / name
            if path.is_file():
                shutil.copy2(path, folder / "prompts" / name)
                saved.append(name)
            else:
                absent.append(name)
        manifest["prompts"], manifest["absent_prompts"] = saved, absent
    if "kb" in plan:
        scope = plan["kb"][0]
        pairs = [pair.to_json() for pair in KnowledgeStore(database).pairs(scope)]
        write_text_atomically(folder / "knowledge_base.json", json.dumps({"account_scope": scope, "kb": pairs},
                                                                          ensure_ascii=False, indent=1))
    if "alerts" in plan:
        write_text_atomically(folder / "alert_rules.json",
                              json.dumps(AlertConfigStore(database).load(), ensure_ascii=False, indent=1))
    if "reply_rules" in plan:
        write_text_atomically(folder / "reply_rules.json",
                              json.dumps(ReplyRuleStore(database).all(), ensure_ascii=False, indent=1))
    write_text_atomically(folder / "manifest.json", json.dumps(manifest, ensure_ascii=False, indent=1))
    return folder


def _restore_files(plan: dict[str, Any], folder: Path) -> None:
    """Puts the templates and settings back as the backup holds them."""
    from services.settings_service import write_settings
    from utils.atomic_file import write_text_atomically

    manifest = json.loads((folder / "manifest.json").read_text(encoding="utf-8"))
    if "prompts" in plan:
        target = _prompts_folder()
        for name in manifest.get("prompts", []):
            write_text_atomically(target / name, (folder / "prompts" / name).read_text(encoding="utf-8"))
        for name in manifest.get("absent_prompts", []):
            try:
                (target / name).unlink()
            except FileNotFoundError:
                pass
    old = json.loads((folder / "settings.json").read_text(encoding="utf-8"))
    restore = {key: old.get(key, "") for key in plan["settings"]}
    write_settings(restore)
    for key in manifest.get("absent_settings", []):
        os.environ.pop(key, None)


def _write_prompts(prompts: dict[str, str]) -> None:
    from utils.atomic_file import write_text_atomically

    folder = _prompts_folder()
    for name, text in prompts.items():
        write_text_atomically(folder / name, text)


def _write_settings(values: dict[str, str]) -> None:
    from services.settings_service import write_settings

    write_settings(values)


_apply_lock = threading.Lock()


def apply(now: float | None = None, *, restart: Callable[[], tuple[bool, bool]] | None = None) -> dict[str, Any]:
    from storage.cloud_config import replace_local_configuration

    now = time.time() if now is None else now
    steps: list[dict[str, Any]] = []
    if not _apply_lock.acquire(blocking=False):
        return {"success": False, "message": "云端配置正在应用中，请稍候。", "steps": steps, "bot_restarted": False}
    try:
        cache = _store().load()
        if not cache.document:
            return {"success": False, "message": MESSAGE_NOTHING_TO_APPLY, "steps": steps, "bot_restarted": False}
        try:
            plan = prepare(cache.document)
        except FieldError as error:
            _step(steps, f"check_{error.field}", False, error.message)
            return {"success": False, "message": f"{MESSAGE_APPLY_FAILED}{error.message}", "steps": steps,
                    "bot_restarted": False}
        _step(steps, "check", True)
        try:
            backup = _backup(plan, now)
        except OSError as error:
            log.error("cloud configuration backup failed: %s", type(error).__name__)
            _step(steps, "backup", False, "无法创建备份，请检查磁盘空间或权限。")
            return {"success": False, "message": MESSAGE_APPLY_FAILED, "steps": steps, "bot_restarted": False}
        _step(steps, "backup", True)
        written: list[str] = []
        current = ""
        try:
            with get_database().transaction() as connection:
                current = "knowledge_base"
                replace_local_configuration(connection, kb=plan.get("kb"), alerts=plan.get("alerts"),
                                            reply_rules=plan.get("reply_rules"), now=now)
                current = "prompts"
                if "prompts" in plan:
                    written.append("prompts")
                    _write_prompts(plan["prompts"])
                current = "settings"
                if plan["settings"]:
                    written.append("settings")
                    _write_settings(plan["settings"])
                current = "commit"
        except Exception as error:
            log.error("applying the cloud configuration failed at %s: %s", current, type(error).__name__)
            if written:
                try:
                    _restore_files(plan, backup)
                except Exception:
                    log.exception("putting the files back from %s failed", backup.name)
            _step(steps, current, False, "写入失败，已恢复原有配置。")
            return {"success": False, "message": MESSAGE_APPLY_FAILED, "steps": steps, "bot_restarted": False}
        for name, present in (("knowledge_base", "kb"), ("alert_rules", "alerts"), ("reply_rules", "reply_rules"),
                              ("prompts", "prompts")):
            if present in plan:
                _step(steps, name, True)
        if plan["settings"]:
            _step(steps, "settings", True)
        _store().acknowledge(cache.document, now)
        restarted = False
        try:
            was_running, restarted = (restart or _restart_bot)()
            if was_running:
                _step(steps, "restart_bot", restarted, "" if restarted else "客服服务重启失败，请手动重新开始接待。")
        except Exception:
            log.exception("restarting the bot after the cloud configuration failed")
            _step(steps, "restart_bot", False, "客服服务重启失败，请手动重新开始接待。")
        log.info("cloud configuration applied (backup %s)", backup.name)
        return {"success": True, "message": MESSAGE_APPLIED, "steps": steps, "bot_restarted": restarted,
                "backup": backup.name}
    finally:
        _apply_lock.release()


def _restart_bot() -> tuple[bool, bool]:
    from services.bot_restart import restart_if_running

    return restart_if_running()


# -- the schedule -----------------------------------------------------------------------------


class RefreshSchedule:
    """Fetches at start and then every ``CLOUD_CONFIG_REFRESH_SECONDS``."""

    def __init__(self) -> None:
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None

    def start(self) -> None:
        if self._thread is not None and self._thread.is_alive():
            return
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="cloud-config-refresh", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()

    def _run(self) -> None:
        while not self._stop.is_set():
            settings = get_cloud_config_settings()
            if settings.url:
                try:
                    fetch()
                except Exception:
                    log.exception("cloud configuration refresh failed")
            self._stop.wait(settings.refresh_seconds)


_schedule = RefreshSchedule()


def start_refresh_schedule() -> None:
    _schedule.start()


def stop_refresh_schedule() -> None:
    _schedule.stop()
