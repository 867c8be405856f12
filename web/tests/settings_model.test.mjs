// Pure parts of the settings tab, the QR flow and the setup wizard.
import assert from "node:assert/strict";
import { test } from "node:test";

import { TEXTS, appliedLines, applyFailedLines } from "../static/js/qr/model.js";
import { accountView, manualTimeoutHint, mobileView, nextBindPollMs, renderConfigCheck, versionText } from "../static/js/settings/model.js";
import { firstWizardStep } from "../static/js/setup_wizard.js";

test("the wizard opens on step 1 for an empty or placeholder key, else on step 2", () => {
  const cases = [
    [{ keyValue: "" }, 1],
    [{ keyValue: "默认使用通义千问,apikey通过百炼模型平台获取" }, 1],
    [{ keyValue: "前缀apikey通过后缀" }, 1],
    [{ keyValue: "sk-real" }, 2],
    [{ keyValue: "", keyStored: true }, 2],
    [{ keyValue: "sk-real", customer: true }, 1],
  ];
  for (const [options, step] of cases) assert.equal(firstWizardStep({ customer: false, keyStored: false, ...options }), step, JSON.stringify(options));
});

test("manual-mode time-out hint", () => {
  const cases = [
    ["", "暂无超时（不会自动恢复）"], ["0", "暂无超时（不会自动恢复）"], ["-5", "暂无超时（不会自动恢复）"], ["abc", "暂无超时（不会自动恢复）"],
    ["59", "等于 59 秒。超时后将自动恢复 AI 接待。"],
    ["60", "相当于 1.0 分钟。超时后将自动恢复 AI 接待。"],
    ["3599", "相当于 60.0 分钟。超时后将自动恢复 AI 接待。"],
    ["3600", "相当于 60.0 分钟 (1.0 小时)。超时后将自动恢复 AI 接待。"],
  ];
  for (const [value, hint] of cases) assert.equal(manualTimeoutHint(value), hint, value);
});

test("account card and sidebar texts", () => {
  assert.deepEqual(
    (({ user, name, avatar, state }) => ({ user, name, avatar, state }))(accountView({ korvel: { user_id: "2200001234", authorized: true }, app_account: { email: "a@b" } })),
    { user: "2200001234", name: "掌柜_1234", avatar: "掌", state: "Korvel已授权 · 尾号 1234" },
  );
  const emailOnly = accountView({ korvel: { authorized: true }, app_account: { email: "seller@shop.example" } });
  assert.equal(emailOnly.name, "seller");
  assert.equal(emailOnly.user, "已授权");
  assert.equal(emailOnly.state, "Korvel已授权 · 在线");
  const none = accountView({});
  assert.deepEqual([none.name, none.user, none.verified, none.state], ["Korvel掌柜", "未授权", "--", "Korvel未授权 · 待连接"]);
  assert.equal(accountView({ korvel: { user_id: "x1" } }).verified, "已授权（无时间记录）");
  assert.equal(versionText({ version: "0.1.36", commit: "abcdef0123" }), "0.1.36 (abcdef0)");
  assert.equal(versionText({ tag: "v2" }), "v2");
});

test("mobile access states", () => {
  assert.equal(mobileView({ running: true, public_probe_ok: false }).label, "公网检查中");
  assert.equal(mobileView({ running: true, public_probe_ok: true }).label, "公网检测正常");
  assert.deepEqual([mobileView({ error: "坏了" }).label, mobileView({ error: "坏了" }).message], ["需要处理", "坏了"]);
  assert.equal(mobileView({ stable_configured: false }).message, "首次开启时会自动为这台电脑申请固定地址；手机扫码后可一直使用这个地址。");
  assert.equal(mobileView({}).message, "点击开启固定手机通道，然后扫码一次进入工作台。");
  // in the order of the rows: no stable address comes before the panel's message
  assert.equal(mobileView({ stable_configured: false, message: "缺少组件" }).message, "首次开启时会自动为这台电脑申请固定地址；手机扫码后可一直使用这个地址。");
  assert.equal(mobileView({ stable_configured: true, message: "缺少组件" }).message, "缺少组件");
  assert.equal(mobileView({ running: true, error: "探测失败", stable_configured: false }).message, "探测失败");
});

test("binding polls wait 10 s after a 429 and honour retry_after_seconds", () => {
  const answer429 = Object.defineProperty({ binding: { retry_after_seconds: 60 } }, "httpStatus", { value: 429 });
  assert.equal(nextBindPollMs(answer429), 10000);
  assert.equal(nextBindPollMs({ binding: { retry_after_seconds: 30 } }), 30000);
  assert.equal(nextBindPollMs({ binding: { retry_after_seconds: 3 } }), 10000);
  assert.equal(nextBindPollMs({ binding: {} }), 10000);
});

test("apply outcome lines", () => {
  assert.deepEqual(appliedLines({ long_login_status: "confirmed", token_cache_cleared: false, service_was_running: true, restarted: true }, { customer: true, wizard: false }),
    [TEXTS.appliedCustomer, TEXTS.longConfirmed, TEXTS.cacheNone, TEXTS.restarted]);
  assert.deepEqual(appliedLines({ message: "好", next_step: "x", long_login_status: "unconfirmed" }, { customer: false, wizard: false }),
    ["好", TEXTS.longUnconfirmed]);
  assert.deepEqual(appliedLines({}, { customer: false, wizard: true }).slice(0, 1), [TEXTS.appliedWizardDev]);
  assert.deepEqual(applyFailedLines({ cookie_ready: false, message: "坏" }, { customer: false }), [TEXTS.cookieNotReady, "坏", TEXTS.adviceDev]);
  assert.deepEqual(applyFailedLines({}, { customer: false }), [TEXTS.applyUnknown]);
});

test("self-check sections escape server texts", () => {
  const html = renderConfigCheck({
    config: { ok: false, issues: ["<b>x</b>", "y"] },
    cookies: { ok: true, note: "n", has_unb: true, unb: "u1", length: 9 },
    cookies_detail: { severity: "warn", note: "d", present: ["a"], missing_critical: ["c"], missing_risk_related: [] },
    token_cache: { valid: true, device_id: "d1", unb: "u1", expires_in_human: "3 天" },
    model_api: { ok: false, note: "超时", base_url: "http://m", model: "q", model_in_list: false, available_models: ["a", "b"] },
  });
  assert.ok(html.includes("存在问题：&lt;b&gt;x&lt;/b&gt;；y"));
  assert.ok(html.includes("unb=u1，长度 9"));
  assert.ok(html.includes("缺关键字段：c") && !html.includes("缺风控"));
  assert.ok(html.includes("模型：q（不在列表里）") && html.includes("可用模型：a, b"));
  assert.ok(html.includes("剩余有效期：3 天"));
  assert.equal((html.match(/class="check"/g) || []).length, 5);
});
