"""The developer view's log text: sources, this start only, tails."""

from __future__ import annotations

import os

import pytest

from services import log_reader
from services.log_reader import LogReader, read_tail
from services.settings_form import STORED_SECRET_MARK, current_values, tuning_summary


def write(path, text, mtime=None):
    path.write_text(text, encoding="utf-8")
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def test_tail_starts_at_a_line(tmp_path):
    path = write(tmp_path / "a.log", "".join(f"line {n}\n" for n in range(1000)))
    tail = read_tail(path, limit=100)
    assert tail.endswith("line 999\n")
    assert tail.startswith("line ")
    assert len(tail.encode()) <= 100
    assert read_tail(path, start=len("line 0\n"), limit=10**6).startswith("line 1\n")
    assert read_tail(tmp_path / "missing.log") == ""


def test_tail_of_a_truncated_file_starts_over(tmp_path):
    path = write(tmp_path / "panel.log", "new\n")
    assert read_tail(path, start=10_000) == "new\n"


def test_tail_replaces_bytes_that_are_not_utf8(tmp_path):
    path = tmp_path / "b.log"
    path.write_bytes(b"ok \xff\xfe\n")
    assert read_tail(path) == "ok \ufffd\ufffd\n"


def test_bot_source_this_start_or_the_recent_starts(tmp_path):
    old = write(tmp_path / "bot_20250101_100000.log", "first run\n", mtime=1000)
    current = write(tmp_path / "bot_20250101_110000.log", "second run\n", mtime=2000)
    write(tmp_path / "unrelated.log", "x\n")
    reader = LogReader(tmp_path)
    assert reader.read("bot", True, current) == "second run\n"
    assert reader.read("bot", True, None) == "second run\n", "the newest file stands in"
    assert reader.read("bot", True, old) == "first run\n"
    assert reader.read("bot", False) == (
        "===== bot_20250101_100000.log =====\nfirst run\n===== bot_20250101_110000.log =====\nsecond run\n"
    )
    assert LogReader(tmp_path / "empty").read("bot", True) == ""


def test_recent_bot_logs_are_limited(tmp_path, monkeypatch):
    monkeypatch.setattr(log_reader, "TAIL_BYTES", 64)
    for n in range(8):
        write(tmp_path / f"bot_2025010{n}_000000.log", f"run {n}\n" * 5, mtime=1000 + n)
    text = LogReader(tmp_path).read("bot", False)
    assert len(text.encode()) <= 64
    assert text.endswith("run 7\n")
    assert "run 0" not in text


def test_panel_source_this_start_from_the_offset_at_panel_start(tmp_path):
    write(tmp_path / "panel.log", "before\n")
    reader = LogReader(tmp_path)
    with open(tmp_path / "panel.log", "a", encoding="utf-8") as stream:
        stream.write("after\n")
    assert reader.read("panel", True) == "after\n"
    assert reader.read("panel", False) == "before\nafter\n"
    assert reader.read("cliproxy", True) == ""
    write(tmp_path / "cliproxy.log", "proxy\n")
    assert reader.read("cliproxy", True) == "proxy\n"
    with pytest.raises(ValueError):
        reader.read("../.env", True)


def test_settings_form_never_hands_out_a_stored_key():
    values = current_values({"API_KEY": "sk-secret", "MODEL_NAME": "qwen-max"})
    assert values["API_KEY"] == STORED_SECRET_MARK
    assert values["MODEL_NAME"] == "qwen-max"
    assert current_values({})["API_KEY"] == ""
    assert current_values({"API_KEY": "默认使用通义千问,apikey通过百炼模型平台获取"})["API_KEY"] == ""


@pytest.mark.parametrize(
    ("env", "expected"),
    [
        ({}, {"REPLY_STYLE_PRESET": "保持原样", "AI_TEMPERATURE": 0.4, "AI_MAX_TOKENS": 500}),
        ({"REPLY_STYLE_PRESET": "亲切店主", "AI_TEMPERATURE": "0.75", "AI_MAX_TOKENS": "800"},
         {"REPLY_STYLE_PRESET": "亲切店主", "AI_TEMPERATURE": 0.75, "AI_MAX_TOKENS": 800}),
        ({"REPLY_STYLE_PRESET": "别的", "AI_TEMPERATURE": "hot", "AI_MAX_TOKENS": "5000"},
         {"REPLY_STYLE_PRESET": "保持原样", "AI_TEMPERATURE": 0.4, "AI_MAX_TOKENS": 500}),
    ],
)
def test_tuning_summary(env, expected):
    assert tuning_summary(env) == expected
