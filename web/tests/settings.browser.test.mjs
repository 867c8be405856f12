// The settings tab and the setup wizard in Chromium against the real panel,
// the demo marketplace (the test plays the phone: it opens the QR code's
// address and confirms) and a loopback model service.

import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { freePort, startModelService } from "./support/fake_model.mjs";
import { launchBrowser } from "./support/browser.mjs";
import { readZip } from "./support/zip.mjs";
import {
  isHidden,
  readUserFile,
  saveScreenshot,
  startWorkbenchPanel,
  textOf,
  visibleTab,
  waitForText,
  withWorkbenchPage,
} from "./support/workbench.mjs";

const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 860 };



async function startDemoPanel(mode, env = {}) {
  const port = await freePort();
  const panel = await startWorkbenchPanel({
    mode,
    model: false,
    env: { KORVEL_MARKETPLACE: "demo", KORVEL_DEMO_MARKET_PORT: String(port), ...env },
  });
  panel.market = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30000;
  for (;;) {
    try {
      if ((await fetch(`${panel.market}/healthz`)).ok) break;
    } catch {
      // not up yet
    }
    if (Date.now() > deadline) throw new Error("the demo marketplace never started");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return panel;
}

async function market(panel, path, payload) {
  const response = await fetch(`${panel.market}${path}`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(payload ?? {}),
  });
  assert.ok(response.ok, `${path}: HTTP ${response.status}`);
  return response.json();
}

// Clicks a scan button and returns the QR code's phone address from the start answer.
async function startScan(page, selector) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === "/api/qr_login/start"),
    page.click(selector),
  ]);
  const answer = await response.json();
  assert.equal(answer.success, true, JSON.stringify(answer));
  return answer;
}

// The phone: a page of its own opens the QR address (the scan) and confirms.
async function phoneConfirms(browser, qrUrl) {
  const phone = await browser.newContext({ viewport: PHONE, locale: "zh-CN" });
  try {
    const page = await phone.newPage();
    await page.goto(qrUrl);
    await page.getByRole("button", { name: /确认授权/ }).click();
    await page.waitForFunction(() => document.body.dataset.outcome !== undefined);
    return await page.evaluate(() => document.body.dataset.outcome);
  } finally {
    await phone.close();
  }
}

let browser;
let model;

// Stops the reception and turns the habit off again, through the page's own session.
async function context_stop(page) {
  await page.evaluate(async () => {
    await fetch("/api/settings/preferences", {
      method: "POST", headers: { "content-type": "application/json" },
      body: JSON.stringify({ auto_start_reception: false, manual_timeout_hours: 1 }),
    });
    await fetch("/api/stop", { method: "POST" });
  });
}

const DIAGNOSTICS_SUMMARY = "诊断包包含：最近的日志（每个文件只取末尾）、运行状态、版本与系统信息、隐去密钥的设置；不包含：密钥、店铺授权凭据、登录 Cookie 和聊天记录。";

// "导出诊断包": the line on what the bundle holds, then the download (the
// browser's own, as a seller gets it): a zip with the expected entries and
// none of the panel's secrets, with a key the seller pasted into a log.
async function exportDiagnostics(page, panel, view, pasted) {
  await mkdir(path.join(panel.userDataDir, "logs"), { recursive: true });
  await writeFile(path.join(panel.userDataDir, "logs", "support-note.log"),
    `pasted ${pasted} and ${panel.admin.password}\nCookie: korvel_session=abc123456\n`);
  assert.equal(await textOf(page, "#diagnostics-summary"), DIAGNOSTICS_SUMMARY);
  assert.equal(await isHidden(page, "#btn-export-diagnostics"), false);
  assert.equal(await textOf(page, "#btn-export-diagnostics"), "导出诊断包");
  await page.locator("#diagnostics-card").scrollIntoViewIfNeeded();
  await saveScreenshot(page, `settings-diagnostics-${view}`, { fullPage: false });

  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#btn-export-diagnostics")]);
  assert.match(download.suggestedFilename(), /^tarnbo-diagnostics-\d{8}-\d{6}\.zip$/);
  const entries = readZip(await readFile(await download.path()));
  for (const name of ["manifest.json", "settings.json", "versions.json", "platform.json", "logs/support-note.log"]) {
    assert.ok(entries.has(name), `${name} in ${[...entries.keys()].join(", ")}`);
  }
  const manifest = JSON.parse(entries.get("manifest.json").toString("utf8"));
  assert.equal(manifest.producer, "panel");
  assert.ok(manifest.entries.some((e) => e.name === "supervisor/supervisor_heartbeat.json" && e.status === "missing"));
  const settings = JSON.parse(entries.get("settings.json").toString("utf8")).settings;
  assert.equal(settings.ADMIN_MASTER_KEY, "<secret set>");
  assert.equal(settings.PANEL_SESSION_SECRET, "<secret set>");
  assert.equal(entries.get("logs/support-note.log").toString("utf8"), "pasted <redacted> and <redacted>\nCookie: <redacted>\n");
  const tokens = JSON.parse((await readUserFile(panel, "secrets/marketplace_tokens.json")) ?? '{"tokens": {}}').tokens;
  const secrets = [pasted, panel.admin.password, panel.settings.PANEL_SESSION_SECRET, panel.settings.PANEL_IDENTITY_SECRET,
    "abc123456", ...Object.values(tokens)];
  for (const [name, content] of entries) {
    for (const secret of secrets) assert.ok(!content.includes(secret), `a secret in ${name}`);
  }
  return { entries, tokens };
}

before(async () => {
  [browser, model] = await Promise.all([launchBrowser(), startModelService()]);
});

after(async () => {
  await browser?.close();
  await model?.close();
});

describe("fresh install in the standard view", () => {
  let panel;
  before(async () => { panel = await startDemoPanel("standard"); });
  after(async () => { await panel?.stop(); });

  test("wizard step 1 → QR authorisation → start: the reception runs", async () => {
    await withWorkbenchPage(browser, panel, {}, async (page) => {
      await page.setViewportSize(DESKTOP);
      await page.waitForSelector("#setup-wizard:not([hidden])");
      assert.equal(await page.getAttribute("#setup-wizard", "data-step"), "1", "no key yet: step 1");
      await saveScreenshot(page, "settings-wizard-step1-standard");

      // an empty key is refused next to the field
      await page.click("#wizard-save");
      await waitForText(page, '#wizard-model-form [data-error-for="API_KEY"]', "请先填写 API Key。");

      await page.fill("#wizard-api-key", "sk-browser-wizard");
      await page.fill("#wizard-base-url", model.url);
      await page.fill("#wizard-model-name", "fake-model");
      await page.click("#wizard-test-model");
      await page.waitForFunction(() => /^测试成功！延时 \d+ms。可用模型: \S+/.test(
        document.getElementById("wizard-status-1").textContent));
      await page.click("#wizard-save");
      await waitForText(page, "#wizard-status-1", "配置已保存，进入下一步。");
      await page.waitForFunction(() => document.getElementById("setup-wizard").dataset.step === "2");
      const settings = await readUserFile(panel, ".env");
      assert.match(settings, /^API_KEY=sk-browser-wizard$/m);
      assert.match(settings, new RegExp(`^MODEL_BASE_URL=${model.url.replace(/[/.]/g, "\\$&")}$`, "m"));

      const started = await startScan(page, "#btn-scan-login-wizard");
      await page.waitForSelector("#qr-panel-wizard .qr-panel__image:not([hidden])");
      // the standard view has the maintainer's texts here
      assert.equal(await textOf(page, "#qr-panel-wizard .qr-panel__line"), "请用Korvel App 扫描二维码（5 分钟内有效）");
      await saveScreenshot(page, "settings-wizard-step2-qr");
      await phoneConfirms(browser, started.qr_url);
      await waitForText(page, "#qr-panel-wizard .qr-panel__line", "登录成功！新登录态已生效。");
      await page.waitForFunction(() => document.getElementById("setup-wizard").dataset.step === "3");

      await page.click("#wizard-start");
      await waitForText(page, "#status-label", "客服接待中", { timeout: 30000 });
      assert.equal(await isHidden(page, "#setup-wizard"), true);
      assert.equal(await page.evaluate(() => sessionStorage.getItem("kv_skip_wizard")), "true");
      assert.equal(await textOf(page, "#sidebar-account-state"), "Korvel已授权 · 尾号 demo");
      await saveScreenshot(page, "settings-reception-running-standard");

      // a buyer writes on the demo marketplace and the bot answers through the model
      await market(panel, "/api/driver/messages", { buyer_id: "buyer-wizard", item_id: "item-camera", content: "在吗？相机还在吗" });
      const deadline = Date.now() + 30000;
      let reply;
      while (!reply && Date.now() < deadline) {
        const view = await fetch(`${panel.market}/api/driver/conversations/buyer-wizard`).then((r) => r.json());
        reply = (view.messages || []).find((m) => m.role === "seller" && /在吗？相机还在吗/.test(m.content));
        if (!reply) await new Promise((resolve) => setTimeout(resolve, 200));
      }
      assert.ok(reply, "the buyer got an answer");
      const prompts = await model.requests();
      assert.ok(prompts.some((r) => JSON.stringify(r.body).includes("在吗？相机还在吗")), "the buyer's text reached the model");
      assert.ok(prompts.every((r) => r.authorization === "Bearer sk-browser-wizard"), "with the key saved in the wizard");
      await page.click("#btn-stop");
      await waitForText(page, "#status-label", "客服未开启");
    });
  });

  test("导出诊断包 in the standard view: the key the wizard saved stays out", async () => {
    await withWorkbenchPage(browser, panel, { path: "/?tab=settings" }, async (page) => {
      await exportDiagnostics(page, panel, "standard", "sk-browser-wizard");
    });
  });
});

describe("customer view at phone width", () => {
  let panel;
  before(async () => {
    panel = await startDemoPanel("customer", {
      API_KEY: "sk-browser", MODEL_BASE_URL: "http://127.0.0.1:9/v1", KORVEL_QR_COMMIT_DELAY_SECONDS: "2",
    });
  });
  after(async () => { await panel?.stop(); });

  test("cancel while saving answers 409 and keeps the panel; then the authorisation lands", async () => {
    await withWorkbenchPage(browser, panel, { path: "/?tab=settings" }, async (page) => {
      await page.setViewportSize(PHONE);
      const started = await startScan(page, "#btn-scan-login-settings");
      await page.waitForSelector("#qr-panel .qr-panel__image:not([hidden])");
      await saveScreenshot(page, "settings-qr-phone", { fullPage: false });
      await phoneConfirms(browser, started.qr_url);
      await waitForText(page, "#qr-panel .qr-panel__line", "扫码成功！正在保存授权信息...");
      const [cancel] = await Promise.all([
        page.waitForResponse((r) => new URL(r.url()).pathname === "/api/qr_login/cancel"),
        page.click("#qr-panel .qr-panel__cancel"),
      ]);
      assert.equal(cancel.status(), 409);
      await waitForText(page, "#qr-panel .qr-panel__line", "正在保存授权，暂不能取消...");
      assert.equal(await isHidden(page, "#qr-panel"), false);
      assert.equal(await textOf(page, "#banner .banner__body"), "正在保存授权，暂不能取消。");
      await page.waitForFunction(() => document.querySelector("#qr-panel .qr-panel__line")?.textContent === "扫码授权成功，授权已保存。",
        null, { timeout: 15000 });
      // the page reloads and shows the account
      await page.waitForLoadState("load");
      await waitForText(page, "#korvel-user", "shop-demo");
      await waitForText(page, '#account-list [data-current="1"] .account-list__state', "当前使用");
      await saveScreenshot(page, "settings-authorised-phone", { fullPage: true });
    });
  });

  test("the habit 'start automatically' starts the reception when the workbench opens", async () => {
    await withWorkbenchPage(browser, panel, { path: "/?tab=settings" }, async (page) => {
      await page.waitForFunction(() => document.getElementById("korvel-user")?.textContent === "shop-demo");
      await page.check("#pref-auto-start", { force: true });
      await page.selectOption("#pref-manual-timeout", "2");
      await page.click("#btn-save-preferences");
      await waitForText(page, "#pref-hint", "已保存");
      assert.match(await readUserFile(panel, ".env"), /^MANUAL_MODE_TIMEOUT=7200$/m);
      // nobody clicks: the page starts the reception by itself after loading
      const statusAnswers = [];
      page.on("response", (r) => { if (new URL(r.url()).pathname === "/api/status") statusAnswers.push(Date.now()); });
      const [start] = await Promise.all([
        page.waitForResponse((r) => new URL(r.url()).pathname === "/api/start"),
        page.reload(),
      ]);
      assert.equal((await start.json()).success, true);
      const started = Date.now();
      // the status refreshed after the start leaves the start's notice readable
      for (let waited = 0; waited < 100 && !statusAnswers.some((at) => at > started); waited += 1) await page.waitForTimeout(50);
      await page.waitForTimeout(200);
      assert.equal(await page.evaluate(() => document.querySelector("#banner:not([hidden]) .banner__body")?.textContent ?? ""),
        "已按你的习惯设置自动开启接待。");
      await waitForText(page, "#reception-line", "已开启自动回复", { timeout: 30000 });
      assert.equal(await page.isChecked("#pref-auto-start"), true);
      assert.equal(await page.inputValue("#pref-manual-timeout"), "2");
      await context_stop(page);
    });
  });

  test("leaving the page cancels the QR session on the server", async () => {
    await withWorkbenchPage(browser, panel, { path: "/?tab=settings" }, async (page, context) => {
      const started = await startScan(page, "#btn-scan-login-settings");
      await page.goto("about:blank");
      const deadline = Date.now() + 10000;
      let status;
      do {
        const answer = await context.request.get(`/api/qr_login/status?session_id=${encodeURIComponent(started.session_id)}`);
        status = (await answer.json()).status;
        if (status === "cancelled") break;
        await new Promise((resolve) => setTimeout(resolve, 100));
      } while (Date.now() < deadline);
      assert.equal(status, "cancelled");
    });
  });

  test("a retryable scan is retried without scanning", async () => {
    await withWorkbenchPage(browser, panel, { path: "/?tab=settings" }, async (page) => {
      await market(panel, "/api/driver/qr/next-outcome", { outcome: "retryable" });
      const started = await startScan(page, "#btn-scan-login-settings");
      await phoneConfirms(browser, started.qr_url).catch(() => undefined);
      await page.waitForSelector('#qr-panel .qr-panel__retry[data-action="retry"]', { timeout: 15000 });
      assert.equal(await textOf(page, "#qr-panel .qr-panel__line"), "网络验证暂时失败。已保留候选凭据，请选择操作：");
      assert.equal(await textOf(page, '#qr-panel [data-action="rescan"]'), "重新扫码");
      await saveScreenshot(page, "settings-qr-retryable", { fullPage: false });
      await page.click('#qr-panel [data-action="retry"]');
      await page.waitForFunction(() => document.querySelector("#qr-panel .qr-panel__line")?.textContent === "扫码授权成功，授权已保存。",
        null, { timeout: 15000 });
    });
  });

  test("导出诊断包 in the customer view: the authorised account's token stays out", async () => {
    await withWorkbenchPage(browser, panel, { path: "/?tab=settings" }, async (page) => {
      await page.setViewportSize(PHONE);
      const { tokens } = await exportDiagnostics(page, panel, "customer-phone", "sk-browser");
      assert.ok(Object.keys(tokens).length > 0, "an account was authorised earlier in this view");
    });
  });
});

describe("developer view", () => {
  let panel;
  before(async () => {
    panel = await startDemoPanel("developer", { API_KEY: "sk-dev", MODEL_BASE_URL: "http://127.0.0.1:9/v1" });
  });
  after(async () => { await panel?.stop(); });

  test("settings form: hint, validation next to the field, save, self-check", async () => {
    await withWorkbenchPage(browser, panel, { path: "/?tab=settings" }, async (page) => {
      await page.setViewportSize(DESKTOP);
      const timeout = '#settings-form [name="MANUAL_MODE_TIMEOUT"]';
      for (const [value, hint] of [
        ["", "暂无超时（不会自动恢复）"],
        ["45", "等于 45 秒。超时后将自动恢复 AI 接待。"],
        ["150", "相当于 2.5 分钟。超时后将自动恢复 AI 接待。"],
        ["5400", "相当于 90.0 分钟 (1.5 小时)。超时后将自动恢复 AI 接待。"],
      ]) {
        await page.fill(timeout, value);
        assert.equal(await textOf(page, "#manual-timeout-hint"), hint);
      }
      await page.fill('#settings-form [name="MODEL_BASE_URL"]', "ftp://nowhere");
      await page.click("#btn-save-config");
      await waitForText(page, '#settings-form [data-error-for="MODEL_BASE_URL"]', "请填写 http:// 或 https:// 开头的完整地址。");
      assert.equal(await page.getAttribute('#settings-form [name="MODEL_BASE_URL"]', "aria-invalid"), "true");
      await page.fill('#settings-form [name="MODEL_BASE_URL"]', model.url);
      await page.click("#btn-save-config");
      await waitForText(page, "#banner .banner__body", "配置已保存。");
      assert.equal(await isHidden(page, '#settings-form [data-error-for="MODEL_BASE_URL"]'), true);
      assert.match(await readUserFile(panel, ".env"), /^MANUAL_MODE_TIMEOUT=5400$/m);

      await page.click("#btn-check-config");
      await page.waitForSelector("#config-check-results .check");
      const titles = await page.$$eval("#config-check-results .check__title", (nodes) => nodes.map((n) => n.textContent));
      assert.deepEqual(titles, ["配置完整性", "登录凭证解析", "Token 缓存", "模型 API 连通性"]);
      assert.equal(await page.getAttribute("#config-check-results .check:last-child", "data-severity"), "ok");
      await saveScreenshot(page, "settings-developer-form");
    });
  });

  test("导出诊断包 in the developer view", async () => {
    await withWorkbenchPage(browser, panel, { path: "/?tab=settings" }, async (page) => {
      await exportDiagnostics(page, panel, "developer", "sk-dev");
    });
  });
});
