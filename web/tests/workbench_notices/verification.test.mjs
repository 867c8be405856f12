// The pure parts of the verification banner and the cloud configuration notice.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { comparisonRows, fetchedAtText, noticeText, stepLines } from "../../static/js/notices/cloud_config.js";
import { countdownText, pollOutcome, snapshotPaused } from "../../static/js/notices/verification_model.js";

test("a verification poll answer: success needs status complete and success true", () => {
  const cases = [
    [{ status: "complete", success: true }, { done: true, success: true, text: "安全验证已通过，授权已自动更新。" }],
    [{ status: "complete", success: true, message: "好了" }, { done: true, success: true, text: "好了" }],
    [{ status: "complete" }, { done: true, success: false, text: "安全验证结果不完整，未能确认授权是否已更新。" }],
    [{ status: "complete", success: "true" }, { done: true, success: false, text: "安全验证结果不完整，未能确认授权是否已更新。" }],
    [{ status: "failed" }, { done: true, success: false, text: "安全验证没有完成，请等待新的提示后再试。" }],
    [{ status: "expired", message: "过期了" }, { done: true, success: false, text: "过期了" }],
    [{ status: "not_found" }, { done: true, success: false, text: "安全验证没有完成，请等待新的提示后再试。" }],
    [{ status: "validating" }, { done: false, success: false, text: "已检测到滑块完成，正在确认验证结果…" }],
    [{ status: "applying" }, { done: false, success: false, text: "验证已通过，正在恢复授权…" }],
    [{ status: "waiting" }, { done: false, success: false, text: "请在弹出的安全浏览器中完成滑块，完成后会自动恢复。" }],
    [null, { done: false, success: false, text: "请在弹出的安全浏览器中完成滑块，完成后会自动恢复。" }],
  ];
  for (const [answer, expected] of cases) assert.deepEqual(pollOutcome(answer), expected, JSON.stringify(answer));
});

test("the countdown and the snapshot's pause", () => {
  assert.deepEqual(countdownText(100, 40_500), { expired: false, text: "验证入口还有 60 秒过期" });
  assert.deepEqual(countdownText(100, 100_000), { expired: true, text: "验证入口已过期，请等待新的安全提示" });
  assert.equal(countdownText(undefined, 0).expired, true);
  for (const [snapshot, paused] of [
    [{ risk_state: { paused: true, message: "", since: 1 } }, true], [{ risk_state: { paused: false } }, false],
    [{ risk_paused: true }, false], [{ risk_state: { state: "paused" } }, false], [{}, false], [null, false],
  ]) assert.equal(snapshotPaused(snapshot), paused, JSON.stringify(snapshot));
});

test("the pause in snapshots recorded from the real panel", () => {
  const recorded = JSON.parse(readFileSync(new URL("../support/status_snapshots.json", import.meta.url), "utf8"));
  assert.deepEqual(Object.fromEntries(Object.entries(recorded).map(([state, snapshot]) => [state, snapshotPaused(snapshot)])),
    { stopped: false, receiving: false, risk_paused: true });
});

test("the comparison: objects key by key, text cut at 300 characters, missing sides named", () => {
  const view = { ai_params: { AI_TEMPERATURE: 0.7 }, custom_prompt: "x".repeat(301), prompts: null, reply_rules: [{ pattern: "在吗" }] };
  const rows = comparisonRows(view, { AI_TEMPERATURE: 0.7, RAG_TOP_K: 3, CUSTOM_SYSTEM_PROMPT: "" }, { reply_rules: [{ pattern: "在吗" }] });
  assert.deepEqual(rows, [
    { label: "AI 参数 · AI_TEMPERATURE", cloud: "0.7", local: "0.7", changed: false },
    { label: "AI 参数 · RAG_TOP_K", cloud: "（云端无）", local: "3", changed: false },
    { label: "补充 Prompt", cloud: `${"x".repeat(300)}…`, local: "", changed: true },
    { label: "关键词规则", cloud: '[{"pattern":"在吗"}]', local: '[{"pattern":"在吗"}]', changed: false },
  ]);
  assert.deepEqual(comparisonRows({ kb_text: "问：a\n答：b" }, {}, {}), [
    { label: "KB 知识库", cloud: "问：a\n答：b", local: "（本地无）", changed: true }]);
  assert.deepEqual(comparisonRows({}, {}, {}), []);
  assert.equal(noticeText({ fields: ["ai_params", "kb_text"] }), "变更字段：ai_params / kb_text");
  assert.equal(fetchedAtText(null), "数据抓取时间：未知");
  assert.deepEqual(stepLines([{ step: "backup", success: true }, { step: "settings", success: false, error: "磁盘已满" }]),
    ["backup: 成功", "settings: 失败 (磁盘已满)"]);
});
