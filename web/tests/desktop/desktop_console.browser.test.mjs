// The developer console in Chromium against the real panel: the state read
// from the user-data root's files, the four actions with their texts, and
// the requests answered by one cycle of the shell's own request poller
// (korvel_poll_request_once, built with the shell).

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { launchBrowser, repoRoot } from "../support/browser.mjs";
import { startUpdateFeed } from "../support/update_feed.mjs";
import { readUserFile, startWorkbenchPanel, textOf, waitForText, withWorkbenchPage } from "../support/workbench.mjs";

const BUILD = process.env.KORVEL_BUILD_DIR || path.join(repoRoot, "build/native");
const POLL_ONCE = process.env.KORVEL_POLL_REQUEST_ONCE || path.join(BUILD, "shell/tests/korvel_poll_request_once");
const BANNER = "#banner .banner__body";

describe("developer console", () => {
  let browser;
  let feed;
  let panel;

  before(async () => {
    assert.ok(existsSync(POLL_ONCE), `${POLL_ONCE} is missing: build the project first`);
    feed = await startUpdateFeed({ installable: true });
    panel = await startWorkbenchPanel({
      mode: "developer",
      env: { APP_UPDATE_FEED_URL: feed.url, APP_UPDATE_PUBLIC_KEY: feed.publicKey },
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
    await feed?.stop();
  });

  // The shell's poller takes the pending request and writes its result.
  function shellCycle() {
    const done = spawnSync(POLL_ONCE, [], { env: { ...process.env, KORVEL_USER_DATA_DIR: panel.userDataDir }, encoding: "utf8" });
    assert.equal(done.stdout.trim(), "handled", done.stdout + done.stderr);
  }

  // Clicks a console button; waits for its banner and the console's next rendering.
  async function click(page, selector, expectedBanner) {
    await page.waitForFunction((sel) => !document.querySelector(sel).disabled, selector);
    const renders = await page.evaluate(() => Number(document.getElementById("desktop-console").dataset.renders || 0));
    await page.evaluate(() => document.querySelector("#banner .banner__close")?.click());
    await page.click(selector);
    await waitForText(page, BANNER, expectedBanner);
    await page.waitForFunction(
      (before) => Number(document.getElementById("desktop-console").dataset.renders || 0) > before, renders);
  }

  async function refresh(page) {
    await click(page, "#btn-dc-refresh", "桌面状态刷新成功！");
  }

  test("the four actions run through the shell's checks and their results are shown", async () => {
    await withWorkbenchPage(browser, panel, { path: "/?tab=settings" }, async (page) => {
      page.on("dialog", (dialog) => dialog.accept());
      await page.waitForFunction(() => document.getElementById("desktop-console").dataset.loaded === "1");
      assert.equal(await textOf(page, "#dc-app-mode"), "源码模式");
      assert.equal(await textOf(page, "#dc-heartbeat"), "无心跳(inactive)");
      assert.equal(await textOf(page, "#dc-flow-state"), "空闲");
      assert.equal(await textOf(page, "#dc-last-result"), "无历史操作");
      assert.notEqual(await textOf(page, "#dc-panel-heartbeat"), "无", "the page sent its keepalive");
      for (const id of ["prepare", "install", "switch", "reconcile"]) {
        assert.equal(await page.isDisabled(`#btn-dc-${id}`), true, id);
      }

      // A package staged by the update install, as the settings tab does it.
      const token = await page.getAttribute('meta[name="korvel-request-token"]', "content");
      const staged = await page.request.post("/api/app-update/install", {
        headers: { Origin: new URL(panel.url).origin, "X-Korvel-Token": token },
      });
      assert.equal((await staged.json()).handoff_required, true);
      await refresh(page);
      assert.equal(await textOf(page, "#dc-flow-state"), "已导入待准备");

      await click(page, "#btn-dc-prepare", "更新准备完成，已创建备份与计划。");
      assert.equal(await textOf(page, "#dc-flow-state"), "操作进行中");
      assert.equal(await page.isDisabled("#btn-dc-install"), true, "no second action while the lock is held");
      assert.equal(await page.isDisabled("#btn-dc-reconcile"), false);
      // Reconciling before the shell answered keeps the lock.
      await click(page, "#btn-dc-reconcile", "操作锁对账完成。");
      assert.equal(await textOf(page, "#dc-flow-state"), "操作进行中");

      shellCycle();
      await refresh(page);
      assert.match(await textOf(page, "#dc-last-result"), /^\[.+\] apply_update: success$/);
      assert.equal(await textOf(page, "#dc-flow-state"), "已准备待安装");

      await click(page, "#btn-dc-install", "更新包已安装到版本目录，并标记为待切换。");
      assert.equal(await textOf(page, "#dc-flow-state"), "已安装待切换");

      await click(page, "#btn-dc-switch", "版本切换请求已提交给 Supervisor。");
      assert.equal(await textOf(page, "#dc-switch-request"), "0.1.37 (manual)");
      shellCycle();
      await refresh(page);
      assert.match(await textOf(page, "#dc-last-result"), /^\[.+\] switch_version: success$/);
      assert.equal(await textOf(page, "#dc-switch-request"), "无");

      await click(page, "#btn-dc-reconcile", "操作锁对账完成。");
      assert.equal(await readUserFile(panel, "supervisor/operation_lock.json"), null);
      assert.equal(await textOf(page, "#dc-flow-state"), "已安装待切换");
    });
  });

  test("the shell's refusal and its heartbeat as the console shows them", async () => {
    await withWorkbenchPage(browser, panel, { path: "/?tab=settings" }, async (page) => {
      await page.waitForFunction(() => document.getElementById("desktop-console").dataset.loaded === "1");
      // A switch request whose lock has gone: the shell refuses it.
      const token = await page.getAttribute('meta[name="korvel-request-token"]', "content");
      const headers = { Origin: new URL(panel.url).origin, "X-Korvel-Token": token };
      assert.equal((await (await page.request.post("/api/runtime/update/switch-installed", { headers })).json()).success, true);
      await writeFile(path.join(panel.userDataDir, "supervisor/operation_lock.json"), "{}");
      shellCycle();
      await refresh(page);
      assert.match(await textOf(page, "#dc-last-result"), /^\[.+\] switch_version: failed - 错误: failed lock_not_found$/);
      await click(page, "#btn-dc-reconcile", "操作锁对账完成。");

      // The heartbeat is judged against the panel's clock: 30 s is active, 31 s stale.
      for (const [age, state] of [[30, "正常(active)"], [31, "超时(stale)"]]) {
        await page.route("**/api/runtime/desktop-status", async (route) => {
          const answer = await (await route.fetch()).json();
          answer.supervisor_heartbeat = { pid: 4242, port: 8765, ts: answer.now - age, status: "running" };
          await route.fulfill({ json: answer });
        });
        await refresh(page);
        assert.match(await textOf(page, "#dc-heartbeat"), new RegExp(`^${state.replace(/[()]/g, "\\$&")} · .+ · PID 4242 · 端口 8765$`));
        await page.unroute("**/api/runtime/desktop-status");
      }
    });
  });
});
