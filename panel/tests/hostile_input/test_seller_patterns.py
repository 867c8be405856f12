"""Seller regular expressions whose compiling alone would stall or swell the
panel (and again the bot) are refused with a message: through reply rules and
alert rules against the real panel, whose health answers meanwhile, and
through the cloud configuration (``workbench_notices/test_cloud_config.py``)."""

from __future__ import annotations

import sys
import time
from pathlib import Path

import pytest

from services import seller_regex

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
from health_watch import HealthWatch  # noqa: E402

# (pattern, words of the refusal)
COSTLY = [
    ("a{4294967294}", "重复次数过大"),
    ("(a{1000}){1000}", "展开后过大"),
    ("((a{10}){10}){300}", "展开后过大"),
    ("x{2001}", "重复次数过大"),
    ("(?:ab|cd){1500}(?:ef){1500}x{1500}y{1500}z{1500}(q{1500}){10}", "展开后过大"),
]
FINE = [r"1[3-9]\d{9}", r"(?i)(?:vx|wx|微信)[:：]?\s*[a-z0-9_-]{4,}", r"\p{Han}{2,4}", "(a{100}){100}", "[{]{3}", "x{0,2000}"]


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


@pytest.mark.parametrize("pattern, words", COSTLY)
def test_size_check_refuses_costly_patterns_at_once(pattern, words):
    started = time.monotonic()
    with pytest.raises(seller_regex.PatternError, match=words):
        seller_regex.compile_pattern(pattern)
    with pytest.raises(seller_regex.PatternError, match=words):
        seller_regex.check_pattern(pattern)
    assert time.monotonic() - started < 2.0
    assert seller_regex.search(pattern, "aaaa") is None  # a stored one never matches, never compiles


@pytest.mark.parametrize("pattern", FINE)
def test_ordinary_patterns_pass_both_checks(pattern):
    assert seller_regex.check_pattern(pattern) is seller_regex.compile_pattern(pattern)


def test_the_child_compile_catches_what_the_size_check_lets_through(monkeypatch):
    # with the size check out of the way, the compile in the child process
    # runs into its memory limit (the patterns unroll to hundreds of MB)
    monkeypatch.setattr(seller_regex, "MAX_REPEAT", 10 ** 10)
    monkeypatch.setattr(seller_regex, "MAX_UNROLLED", 10 ** 12)
    monkeypatch.setattr(seller_regex, "_CHECKED", {})
    for pattern in ("(a{1000}){1000}", "a{4294967294}"):
        with pytest.raises(seller_regex.PatternError, match="过于复杂"):
            seller_regex.check_pattern(pattern)
    with pytest.raises(seller_regex.PatternError, match="正则表达式无效"):
        seller_regex.check_pattern("(?:a")


@pytest.mark.parametrize("pattern, words", COSTLY)
def test_the_panel_refuses_costly_rules_and_stays_responsive(shared_panel, pattern, words):
    panel = shared_panel
    with panel.client() as client:
        assert panel.login(client).status_code == 200
        # the same paths once with a pattern that is fine, so that what the
        # panel loads on first use is not counted below
        client.post("/api/business_alerts/save", json={"global": {}, "rules": [
            {"name": "warm", "title": "预热", "regex_patterns": [FINE[0]]}]})
        client.post("/api/reply-rules/test", data={"text": "在吗"})
        before = rss_kib(panel.process.pid)
        with HealthWatch(panel.url) as health:
            rule = client.post("/api/reply-rules", data={"match_type": "regex", "pattern": pattern, "response_type": "manual"})
            alerts = client.post("/api/business_alerts/save", json={"global": {}, "rules": [
                {"name": "costly", "title": "代价高", "regex_patterns": [pattern]}]})
            time.sleep(0.3)
        assert rule.status_code == 400 and words in rule.json()["message"], rule.text
        assert alerts.status_code == 400 and words in alerts.json()["message"], alerts.text
        assert not any(r["pattern"] == pattern for r in client.get("/api/reply-rules").json()["rules"])
        assert all(pattern not in r["regex_patterns"] for r in client.get("/api/business_alerts").json()["config"]["rules"])
    health.check()
    # one such pattern compiled would hold over 200 MB
    assert rss_kib(panel.process.pid) - before < 100 * 1024, "no pattern was compiled in the panel"


def test_the_panel_saves_ordinary_patterns(shared_panel):
    with shared_panel.client() as client:
        assert shared_panel.login(client).status_code == 200
        for pattern in FINE:
            answer = client.post("/api/reply-rules", data={"match_type": "regex", "pattern": pattern, "reply_text": "好的"})
            assert answer.status_code == 200 and answer.json()["success"], answer.text
        saved = client.post("/api/business_alerts/save", json={"global": {}, "rules": [
            {"name": "phones", "title": "手机号", "regex_patterns": FINE}]})
        assert saved.json()["success"], saved.text
