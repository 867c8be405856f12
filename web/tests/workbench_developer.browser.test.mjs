// The workbench frame in the developer (maintainer) view, in Chromium against the real panel.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchBrowser } from "./support/browser.mjs";
import {
  isHidden,
  readUserFile,
  startWorkbenchPanel,
  textOf,
  visibleTab,
  waitForText,
  waitForUserFile,
  watchScanLoginClicks,
  withWorkbenchPage,
} from "./support/workbench.mjs";

let browser;
let unconfigured; // no AI service configuration, no account
let unauthorized; // AI service configured, no account
let authorized; // both: the bot can run

before(async () => {
  [browser, unconfigured, unauthorized, authorized] = await Promise.all([
    launchBrowser(),
    startWorkbenchPanel({ mode: "developer", model: false }),
    startWorkbenchPanel({ mode: "developer" }),
    startWorkbenchPanel({ mode: "developer", account: true }),
  ]);
});

after(async () => {
  await browser?.close();
  await Promise.all([unconfigured?.stop(), unauthorized?.stop(), authorized?.stop()]);
});

const withPage = (panel, options, run) => withWorkbenchPage(browser, panel, options, run);

describe("developer view", () => {
  test("offers every tab with the developer labels", async () => {
    await withPage(unconfigured, { path: "/?tab=rules" }, async (page) => {
      assert.equal(await page.getAttribute("body", "data-dev-mode"), "1");
      const nav = await page.$$eval(".sidebar [data-tab]", (items) =>
        items.filter((item) => !item.hidden).map((item) => item.textContent.trim()));
      assert.deepEqual(nav, ["首页", "对话工作台", "关键词规则", "提示词管理", "AI 智能调优", "分域知识库", "商品管理", "事件提醒", "配置与设置"]);
      assert.deepEqual(await visibleTab(page), ["rules"]);
      assert.equal(await textOf(page, "#topbar-title"), "关键词规则");
      assert.equal(await isHidden(page, "#btn-start"), false, "both buttons stay as rendered");
      assert.equal(await isHidden(page, "#btn-stop"), false);
    });
  });

  test("a start without a model API key points at the key field", async () => {
    await withPage(unconfigured, {}, async (page) => {
      let posted = false;
      page.on("request", (request) => { if (request.url().endsWith("/api/start")) posted = true; });
      await page.click("#btn-start");
      await waitForText(page, "#banner .banner__body", "请先配置模型 API Key，再启动客服服务。点击「填写配置」或按引导完成第 1 步。");
      // the setup wizard shows (nothing is configured): its key field is the one
      assert.deepEqual(await visibleTab(page), ["dashboard"]);
      assert.equal(await page.evaluate(() => document.activeElement?.id), "wizard-api-key");
      assert.equal(posted, false);
      // without the wizard, the settings form's key field
      await page.click("#wizard-skip");
      await page.click("#btn-start");
      await page.waitForFunction(() => document.activeElement?.name === "API_KEY" && document.activeElement.id === "cfg-API_KEY");
      assert.deepEqual(await visibleTab(page), ["settings"]);
      assert.equal(posted, false);
    });
  });

  test("a start without a marketplace authorisation routes to the authorisation button", async () => {
    await withPage(unauthorized, {}, async (page) => {
      assert.equal(await page.getAttribute("#cfg-API_KEY", "data-has-value"), "1");
      assert.equal(await page.inputValue("#cfg-API_KEY"), "", "the stored key is not written into the page");
      await watchScanLoginClicks(page);
      await page.click("#btn-start");
      await page.waitForFunction(() => window.__scanLoginClicks === 1);
      assert.deepEqual(await visibleTab(page), ["settings"]);
      assert.equal(await textOf(page, "#banner .banner__body"), "Korvel店铺尚未授权，请先扫码授权。");
      assert.equal(await page.getAttribute("#banner", "data-type"), "warning");
    });
  });

  test("starts the real bot, shows its process and log, and stops it", async () => {
    await withPage(authorized, {}, async (page, context) => {
      await context.grantPermissions(["clipboard-read", "clipboard-write"]);
      await waitForText(page, "#status-label", "客服未开启");
      await page.click("#btn-start");
      await page.waitForFunction(() => /^\d+$/.test(document.getElementById("dev-pid").textContent.trim()));
      const pid = Number(await textOf(page, "#dev-pid"));
      assert.equal(Number((await waitForUserFile(authorized, "logs/service.pid")).trim()), pid);
      await waitForText(page, "#dev-health", "连接失败 (connection_error) · 暂时无法连接Korvel实时消息通道，系统正在自动重试。");
      // developer view: only the ready, starting and idle rows
      assert.equal(await textOf(page, "#status-label"), "客服未开启");
      assert.equal(await page.getAttribute("#topbar-status", "data-state"), "starting");

      // the log of this start, through the source switch
      await page.selectOption("#log-source", "panel");
      await page.selectOption("#log-source", "bot");
      await page.waitForFunction(() => document.getElementById("log-box").textContent.includes("Bot started"));
      await page.selectOption("#log-source", "cliproxy");
      assert.equal(await page.isChecked("#log-only-session"), false, "choosing cliproxy clears the switch");
      await page.waitForFunction(() => document.getElementById("log-box").textContent === "");
      await page.click("#btn-copy-logs");
      await waitForText(page, "#log-copy-hint", "日志为空");
      await page.selectOption("#log-source", "bot");
      await page.waitForFunction(() => document.getElementById("log-box").textContent.includes("Bot started"));
      const logText = await page.evaluate(() => document.getElementById("log-box").textContent);
      await page.click("#btn-copy-logs");
      await waitForText(page, "#log-copy-hint", `已复制 ${logText.length} 字符`);
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), logText);

      await page.click("#btn-stop");
      await waitForText(page, "#dev-pid", "—");
      assert.equal(await isHidden(page, "#last-exit"), true, "a requested stop is not an exit to report");
      assert.equal(await readUserFile(authorized, "logs/service.pid"), null);
    });
  });

  test("a bot that dies on its own is shown with its exit code, process id and log", async () => {
    await withPage(authorized, {}, async (page) => {
      await page.click("#btn-start");
      const pid = Number((await waitForUserFile(authorized, "logs/service.pid")).trim());
      await waitForText(page, "#dev-pid", String(pid));
      process.kill(pid, "SIGKILL");
      await page.click("#btn-refresh");
      await page.waitForFunction(() => !document.getElementById("last-exit").hidden, null, { timeout: 15000 });
      assert.equal(await textOf(page, "#last-exit-message"), "客服进程意外退出（退出码 -9）。");
      const details = await textOf(page, "#last-exit-details");
      assert.match(details, new RegExp(`^退出码 -9 · PID ${pid} · 日志: .*bot_\\d{8}_\\d{6}(_\\d+)?\\.log$`));
    });
  });
});
