// The settings tab's application update in Chromium against the real panel
// and a signed feed on loopback: which systems get the button, the automatic
// prompt once per version and browser session, the hand-off through the
// desktop bridge (missing, rejecting with a local path, unconfirmed,
// confirmed), a package-manager installation, and the notice about a failed
// last update.

import assert from "node:assert/strict";
import { mkdtemp, rm, unlink, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { launchBrowser } from "../support/browser.mjs";
import { startUpdateFeed } from "../support/update_feed.mjs";
import { isHidden, readUserFile, startWorkbenchPanel, textOf, waitForText, withWorkbenchPage } from "../support/workbench.mjs";

const WINDOWS = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
const LINUX_WINDOW = "Mozilla/5.0 (X11; Ubuntu; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) KorvelDesktop/0.1.36";
const LINUX_BROWSER = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
const HINT = "#app-update-hint";
const BANNER = "#banner .banner__body";
const CONFIRM_WINDOWS = "发现 Windows 新版本 0.1.37，现在下载并安装吗？安装时会覆盖程序文件，但不会删除账号、配置和知识库。";
const CONFIRM_LINUX = "发现 Linux 新版本 0.1.37，现在下载并安装吗？安装时会覆盖程序文件，但不会删除账号、配置和知识库。";
const HELPER_EXIT = "Windows 更新助手在就绪前已退出（退出码：3），更新未执行。诊断日志：/home/seller/.local/share/KorvelTendly/logs/linux_update_helper.log";

// A bridge object as the desktop window injects it; `answer` decides the outcome.
function bridgeScript(kind) {
  return `(() => {
    window.__calls = [];
    const invoke = async (command) => {
      window.__calls.push(command);
      if (${JSON.stringify(kind)} === "reject") throw ${JSON.stringify(HELPER_EXIT)};
      if (${JSON.stringify(kind)} === "changed") throw "更新包 SHA256 校验失败。";
      return ${JSON.stringify(kind)} === "ready" ? { ready: true } : { ready: false };
    };
    window.__VARNO__ = ${JSON.stringify(kind)} === "ready" ? { varno: { invoke } } : { invoke };
  })();`;
}

// Records every confirmation and answers it with `accept()`.
function answerDialogs(page, accept) {
  const seen = [];
  page.on("dialog", async (dialog) => {
    seen.push(dialog.message());
    if (accept()) await dialog.accept();
    else await dialog.dismiss();
  });
  return seen;
}

describe("application update", () => {
  let browser;
  let feed;
  let panel;
  let runtimeDir;

  before(async () => {
    feed = await startUpdateFeed();
    runtimeDir = await mkdtemp(path.join(tmpdir(), "korvel-runtime-"));
    panel = await startWorkbenchPanel({
      env: {
        APP_UPDATE_FEED_URL: feed.url,
        APP_UPDATE_PUBLIC_KEY: feed.publicKey,
        KORVEL_RUNTIME_DIR: runtimeDir,
        APP_DOWNLOAD_PAGE_URL: "https://tarnbo.example/download",
      },
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
    await feed?.stop();
    if (runtimeDir) await rm(runtimeDir, { recursive: true, force: true });
  });

  const open = (userAgent, options, run) =>
    withWorkbenchPage(browser, panel, { path: "/?tab=settings", contextOptions: { userAgent }, ...options }, run);

  test("another system's browser gets the website hint instead of the button", async () => {
    await open(LINUX_BROWSER, {}, async (page) => {
      assert.equal(await isHidden(page, "#btn-app-update"), true);
      assert.equal(await textOf(page, HINT), "当前版本的自动更新暂支持 Windows，Mac 更新请使用官网下载。");
    });
  });

  test("without the bridge the flow stops after staging; the automatic prompt comes once per session", async () => {
    await open(WINDOWS, {}, async (page) => {
      let accept = true;
      const dialogs = answerDialogs(page, () => accept);
      await waitForText(page, HINT, "桌面更新交接能力不可用，应用未退出。");
      assert.deepEqual(dialogs, [CONFIRM_WINDOWS]);
      const request = JSON.parse(await readUserFile(panel, "staging/windows_update_request.json"));
      assert.equal(request.status, "ready");
      assert.equal(request.package_size, 200_000);
      assert.equal(await page.evaluate(() => sessionStorage.getItem("tarnbo-update-prompt-0.1.37")), "1");
      assert.equal(await isHidden(page, "#app-update-download"), false, "the download link is offered");

      // The same browser session: the automatic check stays silent.
      const checked = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/app-update/check");
      await page.reload();
      await checked;
      await page.waitForFunction(() => !document.getElementById("btn-app-update").disabled);
      assert.equal(dialogs.length, 1);
      assert.equal(await textOf(page, HINT), "");

      // The button still asks every time; declining changes nothing.
      accept = false;
      await page.click("#btn-app-update");
      await page.waitForFunction(() => !document.getElementById("btn-app-update").disabled);
      assert.deepEqual(dialogs, [CONFIRM_WINDOWS, CONFIRM_WINDOWS]);
      assert.equal(await textOf(page, "#btn-app-update"), "检查更新");
    });
  });

  test("a rejection naming a local path shows the fallback in customer mode", async () => {
    await open(LINUX_WINDOW, { beforeGoto: (page) => page.addInitScript(bridgeScript("reject")) }, async (page) => {
      const dialogs = answerDialogs(page, () => true);
      // the automatic run: no banner, the hint keeps the path out
      await waitForText(page, HINT, "更新失败，请检查网络后重试。");
      assert.deepEqual(dialogs, [CONFIRM_LINUX]);
      await page.click("#btn-app-update");
      await waitForText(page, BANNER, "检查更新失败，请稍后重试。");
      assert.deepEqual(await page.evaluate(() => window.__calls), ["update_and_exit", "update_and_exit"]);
      assert.equal(await isHidden(page, "#app-update-download"), false);
    });
  });

  test("the shell's own refusal of a package changed after staging is shown as it is", async () => {
    await open(WINDOWS, { beforeGoto: (page) => page.addInitScript(bridgeScript("changed")) }, async (page) => {
      answerDialogs(page, () => true);
      await waitForText(page, HINT, "更新包 SHA256 校验失败。");
      await page.click("#btn-app-update");
      await waitForText(page, BANNER, "更新包 SHA256 校验失败。");
    });
  });

  test("an unconfirmed hand-off keeps the app; a confirmed one says it is leaving", async () => {
    await open(WINDOWS, { beforeGoto: (page) => page.addInitScript(bridgeScript("unconfirmed")) }, async (page) => {
      answerDialogs(page, () => true);
      await waitForText(page, HINT, "更新交接未确认，应用未退出。");
    });
    await open(WINDOWS, { beforeGoto: (page) => page.addInitScript(bridgeScript("ready")) }, async (page) => {
      answerDialogs(page, () => true);
      await waitForText(page, HINT, "更新已交接，应用正在安全退出；安装完成后会自动重新打开。");
      await waitForText(page, BANNER, "更新已交接，正在安全退出应用。");
      assert.deepEqual(await page.evaluate(() => window.__calls), ["update_and_exit"]);
    });
  });

  test("a package-manager installation is told how to update and never handed over", async () => {
    const source = path.join(runtimeDir, "install_source.json");
    await writeFile(source, JSON.stringify({ manager: "dpkg", package: "tarnbo" }));
    try {
      await open(LINUX_WINDOW, { beforeGoto: (page) => page.addInitScript(bridgeScript("ready")) }, async (page) => {
        const dialogs = answerDialogs(page, () => true);
        await page.waitForFunction((sel) => document.querySelector(sel).textContent.includes(".deb"), HINT);
        await page.click("#btn-app-update");
        await page.waitForFunction(() => !document.getElementById("btn-app-update").disabled);
        assert.match(await textOf(page, HINT), /^发现新版本 0\.1\.37。.*sudo apt install \.\/tarnbo_0\.1\.37_amd64\.deb/);
        assert.deepEqual(dialogs, [], "no hand-off is offered");
        assert.deepEqual(await page.evaluate(() => window.__calls), []);
        assert.equal(await page.getAttribute("#app-update-download", "href"), "https://tarnbo.example/download");
        assert.equal(await isHidden(page, "#app-update-download"), false);
      });
    } finally {
      await unlink(source);
    }
  });

  test("a failed last update is announced once per browser session", async () => {
    await writeFile(path.join(panel.userDataDir, "staging", "update_helper_result.json"), JSON.stringify({
      request_id: "r", success: false, version: "0.1.37", finished_at: 1765790000.5, rolled_back: true,
      message: "version 0.1.37 did not become healthy within 120 seconds; the previous installation was restored",
    }));
    await open(LINUX_BROWSER, {}, async (page) => {
      await waitForText(page, BANNER, "上次自动更新未完成：version 0.1.37 did not become healthy within 120 seconds; "
        + "the previous installation was restored。日志已记录，您可手动运行安装包或稍后重试。");
      assert.equal(await page.evaluate(() => sessionStorage.getItem("tarnbo-update-failed-seen-1765790000.5")), "1");
      await page.evaluate(() => document.querySelector("#banner .banner__close").click());
      const asked = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/app-update/last-result");
      await page.reload();
      await asked;
      await page.waitForTimeout(100);
      assert.equal(await isHidden(page, "#banner"), true, "not shown again in this session");
    });
  });
});
