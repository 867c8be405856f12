// The notices above the workbench's tabs in Chromium: the risk pause and the
// security verification, end to end against the real chain (panel, bot, demo
// marketplace: the slider page the panel "opens" is dragged in a page of its
// own), the cloud configuration notice with its comparison and apply against
// a loopback configuration source, and the edge cases of the verification
// polling in both display modes with the answers held back or shaped by routes.

import assert from "node:assert/strict";
import { chmod, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { launchBrowser, login } from "../support/browser.mjs";
import { eventually, startConversationStack } from "../support/conversation_stack.mjs";
import { passSlider } from "../support/journeys.mjs";
import { saveScreenshot, startWorkbenchPanel, waitForText, withWorkbenchPage } from "../support/workbench.mjs";

const CLOUD_DOCUMENT = {
  updated_at: "2026-12-01 10:00",
  ai_params: { REPLY_STYLE_PRESET: "亲切店主", AI_TEMPERATURE: 0.7 },
  custom_prompt: "回复时称呼买家为“亲”。",
  kb_text: "问：能包邮吗？\n答：江浙沪包邮。",
  reply_rules: [{ pattern: "在吗", reply_text: "在的" }],
};

let browser;
let stack;
let panels = {};
let source;
let work;

function startSource() {
  return new Promise((resolve) => {
    const server = http.createServer((request, response) => {
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify(CLOUD_DOCUMENT));
    });
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

before(async () => {
  work = await mkdtemp(path.join(tmpdir(), "korvel-verify-"));
  const recorder = path.join(work, "browser.sh");
  await writeFile(recorder, `#!/bin/sh\nprintf "%s\\n" "$1" >> "${path.join(work, "opened.txt")}"\n`);
  await chmod(recorder, 0o755);
  source = await startSource();
  const sourceUrl = `http://127.0.0.1:${source.address().port}/config.json`;
  [browser, stack, panels.developer] = await Promise.all([
    launchBrowser(),
    startConversationStack({
      settings: {
        BROWSER: `${recorder} %s`,
        CLOUD_CONFIG_URL: sourceUrl,
        CLOUD_CONFIG_ALLOW_LOOPBACK_HTTP: "1",
        KORVEL_VERIFICATION_CONFIRM_SECONDS: "3",
      },
    }),
    startWorkbenchPanel({ mode: "developer" }),
  ]);
  panels.customer = stack; // the chain's panel shows the customer view
});

after(async () => {
  await browser?.close();
  await Promise.all([stack?.stop(), panels.developer?.stop()]);
  source?.close();
  if (work) await rm(work, { recursive: true, force: true });
});

const post = (base, route, body) => fetch(base + route, {
  method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body ?? {}),
}).then((response) => response.json());

async function withStackPage(run) {
  const context = await browser.newContext({ baseURL: stack.url, locale: "zh-CN", serviceWorkers: "block" });
  await login(context, stack);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.on("dialog", (dialog) => dialog.accept());
  try {
    await page.goto("/");
    await page.waitForFunction(() => document.body.classList.contains("is-ready"));
    await run(page, context);
    assert.deepEqual(errors, [], "no script errors");
  } finally {
    await context.close();
  }
}

const bannerText = (page) => page.evaluate(() => document.querySelector("#banner .banner__body")?.textContent ?? "");

describe("against the demo marketplace", () => {
  test("a risk pause is verified on the marketplace's slider page and the reception resumes", async () => {
    await stack.modelWhen("暂停前问一句", { type: "text", content: "暂停前的回答" });
    await stack.buyerSays("pause-buyer", "暂停前问一句");
    await eventually(async () => (await stack.buyerView("pause-buyer")).length === 2);
    await withStackPage(async (page, context) => {
      await page.locator("#topbar-status[data-state='running']").waitFor();
      await post(stack.market_url, "/api/driver/risk", { action: "pause", message: "检测到异常操作，消息功能已暂停。" });
      const challenge = await post(stack.market_url, "/api/driver/captcha", { expires_in: 120 });
      await page.locator("#risk-banner").waitFor();
      await waitForText(page, "#risk-banner-message", "检测到异常操作，消息功能已暂停。");
      await page.locator("#verification-banner").waitFor();
      assert.match(await page.textContent("#verification-countdown"), /^验证入口还有 1[12]\d 秒过期$/);
      await waitForText(page, "#status-label", "安全验证待完成");
      await saveScreenshot(page, "workbench_risk_and_verification", { fullPage: false });

      // while paused, the seller's own message is refused by the marketplace: the reason, readable
      await page.goto("/?tab=chat");
      await page.waitForFunction(() => document.body.classList.contains("is-ready"));
      const conversation = page.locator(".chat-list__item", { has: page.locator(".chat-list__title", { hasText: "pause-buyer" }) });
      await conversation.click();
      await page.locator("#btn-takeover").click();
      await page.locator("#btn-release:not([hidden])").waitFor();
      await page.fill("#chat-input", "稍等，我看一下库存");
      await page.press("#chat-input", "Control+Enter");
      await page.waitForFunction(() => (document.getElementById("chat-command-status")?.textContent ?? "").startsWith("✗ 失败："));
      const failure = await page.textContent("#chat-command-status");
      assert.match(failure, /^✗ 失败：Korvel拒绝了这条消息/);
      assert.doesNotMatch(failure, /Traceback|Error|File "|\/home\//);
      await page.locator("#btn-release").click();
      await page.locator("#btn-takeover:not([hidden])").waitFor();

      await page.click("#btn-risk-resume");
      await waitForText(page, "#verification-link", "安全浏览器已打开");
      assert.equal(await page.locator("#verification-link").isDisabled(), true);
      const opened = (await eventually(() => readFile(path.join(work, "opened.txt"), "utf8").catch(() => ""))).trim().split("\n");
      assert.equal(opened.at(-1), challenge.url);
      await waitForText(page, "#verification-status", "请在弹出的安全浏览器中完成滑块，完成后会自动恢复。");

      // the seller drags the slider in the window the panel opened
      await passSlider(context, opened.at(-1));

      await waitForText(page, "#verification-status", "安全验证已通过，授权已自动更新。");
      assert.equal(await bannerText(page), "安全验证已通过，授权已自动恢复。");
      await page.locator("#risk-banner").waitFor({ state: "hidden" });
      await page.locator("#verification-banner").waitFor({ state: "hidden", timeout: 5000 });
      await page.locator("#topbar-status[data-state='running']").waitFor();
      // the reception answers again
      await stack.modelWhen("恢复后再问", { type: "text", content: "恢复后的回答" });
      await stack.buyerSays("pause-buyer", "恢复后再问");
      await eventually(async () => (await stack.buyerView("pause-buyer")).some((m) => m.content === "恢复后的回答"), { timeout: 20000 });
      await page.locator("#chat-messages .chat-message", { hasText: "恢复后的回答" }).waitFor();
    });
  });

  test("the cloud configuration notice compares, and apply writes and restarts the reception", async () => {
    await withStackPage(async (page) => {
      await page.locator("#cloud-config-notice").waitFor();
      await waitForText(page, "#cloud-config-fields", "变更字段：ai_params / custom_prompt / kb_text / reply_rules");
      await page.click("#btn-cloud-config-view");
      await page.locator("#cloud-config-dialog[open]").waitFor();
      assert.match(await page.textContent("#cloud-config-fetched"), /^数据抓取时间：\d{4}\//);
      await saveScreenshot(page, "workbench_cloud_config_dialog", { fullPage: false });
      const rows = await page.$$eval("#cloud-config-rows .cloud-row:not(.cloud-row--head)", (nodes) => nodes.map((n) => ({
        label: n.querySelector(".cloud-row__label").firstChild.textContent,
        cloud: n.querySelector(".cloud-row__cloud").textContent,
        local: n.querySelector(".cloud-row__local").textContent,
        changed: n.classList.contains("is-changed"),
      })));
      assert.deepEqual(rows.slice(0, 3), [
        { label: "AI 参数 · REPLY_STYLE_PRESET", cloud: "亲切店主", local: "保持原样", changed: true },
        { label: "AI 参数 · AI_TEMPERATURE", cloud: "0.7", local: "0.4", changed: true },
        { label: "AI 参数 · REPLY_STYLE_EXTRA", cloud: "（云端无）", local: "", changed: false },
      ]);
      assert.deepEqual(rows.find((row) => row.label === "补充 Prompt"), { label: "补充 Prompt", cloud: "回复时称呼买家为“亲”。", local: "", changed: true });
      assert.ok(rows.some((row) => row.label === "KB 知识库" && row.cloud === CLOUD_DOCUMENT.kb_text));

      await page.click("#btn-cloud-config-apply");
      await page.waitForFunction(() => (document.querySelector("#banner .banner__body")?.textContent ?? "").startsWith("云端配置已成功覆盖本地写盘。"), null, { timeout: 30000 });
      assert.equal(await bannerText(page), "云端配置已成功覆盖本地写盘。 AI 进程已自动重启。");
      await page.locator("#cloud-config-dialog[open]").waitFor({ state: "detached" });
      await page.locator("#cloud-config-notice").waitFor({ state: "hidden" });
      const status = await page.evaluate(() => fetch("/api/status").then((r) => r.json()));
      assert.equal(status.cloud_config_change.pending, false);
      assert.equal(status.config.REPLY_STYLE_PRESET, "亲切店主");
      assert.equal(status.config.CUSTOM_SYSTEM_PROMPT, "回复时称呼买家为“亲”。");
    });
  });
});

// Routes that stand in for the verification endpoints: `statusAnswers` maps
// a session id to a function giving { body, delay } for each poll.
async function verificationRoutes(page, { statusAnswers, startSession = "s1", expiresIn = 60 }) {
  const expiresAt = Date.now() / 1000 + expiresIn;
  const polls = [];
  const json = (route, body) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
  await page.route("**/api/captcha/latest", (route) => json(route, { has: true, expires_at: expiresAt, pending_account_change: false }));
  await page.route("**/api/captcha/browser/start", (route) => json(route, { success: true, session_id: startSession, message: "已打开安全浏览器，请在其中完成滑块验证。" }));
  await page.route((url) => url.pathname === "/api/captcha/browser/status", async (route) => {
    const id = new URL(route.request().url()).searchParams.get("session_id");
    polls.push(id);
    const { body, delay = 0 } = statusAnswers[id](polls.filter((p) => p === id).length);
    if (delay) await new Promise((resolve) => setTimeout(resolve, delay));
    await json(route, body).catch(() => undefined);
  });
  return { polls, expiresAt };
}

for (const mode of ["customer", "developer"]) {
  describe(`verification polling in the ${mode} view`, () => {
    test('"complete" without success is a failure and the pending challenge stays offered', async () => {
      await withWorkbenchPage(browser, panels[mode], {
        beforeGoto: (page) => verificationRoutes(page, {
          statusAnswers: { s1: (n) => ({ body: n < 2 ? { status: "validating" } : { status: "complete" } }) },
        }),
      }, async (page) => {
        await page.locator("#verification-banner").waitFor();
        assert.match(await page.textContent("#verification-countdown"), /^验证入口还有 [1-6]?\d 秒过期$/);
        await page.click("#verification-link");
        await waitForText(page, "#verification-status", "已检测到滑块完成，正在确认验证结果…");
        await waitForText(page, "#verification-status", "安全验证结果不完整，未能确认授权是否已更新。");
        assert.equal(await page.locator("#verification-link").isDisabled(), false);
        assert.notEqual(await bannerText(page), "安全验证已通过，授权已自动恢复。");
        assert.equal(await page.locator("#verification-banner").isVisible(), true);
      });
    });

    test("a failed verification's text goes through the error-text rule", async () => {
      const raw = "Traceback (most recent call last):\n  File \"/home/seller/panel/services/notices/verification.py\", line 3\nKeyError: 'status'";
      await withWorkbenchPage(browser, panels[mode], {
        beforeGoto: (page) => verificationRoutes(page, {
          statusAnswers: { s1: () => ({ body: { status: "failed", success: false, message: raw } }) },
        }),
      }, async (page) => {
        await page.locator("#verification-banner").waitFor();
        await page.click("#verification-link");
        const expected = mode === "customer" ? "安全验证没有完成，请等待新的提示后再试。" : `安全验证没有完成，请等待新的提示后再试。：${raw}`;
        await page.waitForFunction((want) => document.getElementById("verification-status")?.textContent === want, expected);
        if (mode === "customer") assert.doesNotMatch(await page.textContent("body"), /Traceback|KeyError/);
      });
    });

    test("a late answer of an older session is dropped", async () => {
      await withWorkbenchPage(browser, panels[mode], {
        beforeGoto: async (page) => {
          await verificationRoutes(page, {
            statusAnswers: {
              s1: () => ({ body: { status: "complete", success: true }, delay: 1500 }),
              s2: () => ({ body: { status: "applying" } }),
            },
          });
          await page.route("**/api/risk/resume", (route) => route.fulfill({
            status: 200, contentType: "application/json",
            body: JSON.stringify({ success: true, status: "verification_started", session_id: "s2", message: "已打开安全浏览器，请在其中完成滑块验证。", expires_at: Date.now() / 1000 + 60 }),
          }));
        },
      }, async (page) => {
        await page.locator("#verification-banner").waitFor();
        await page.click("#verification-link");
        await waitForText(page, "#verification-link", "安全浏览器已打开");
        // a newer verification starts while the first one's answer is still on its way
        await page.evaluate(() => window.korvelVerification.showRisk(""));
        await page.click("#btn-risk-resume");
        await waitForText(page, "#verification-status", "验证已通过，正在恢复授权…");
        await page.waitForTimeout(1800); // the older session's "complete" has arrived by now
        assert.equal(await page.textContent("#verification-status"), "验证已通过，正在恢复授权…");
        assert.notEqual(await bannerText(page), "安全验证已通过，授权已自动恢复。");
        assert.equal(await page.locator("#risk-banner").isVisible(), true);
      });
    });

    test("the countdown ends with the link disabled", async () => {
      await withWorkbenchPage(browser, panels[mode], {
        beforeGoto: (page) => verificationRoutes(page, { statusAnswers: {}, expiresIn: 1.2 }),
      }, async (page) => {
        await waitForText(page, "#verification-countdown", "验证入口已过期，请等待新的安全提示", { timeout: 5000 });
        assert.equal(await page.locator("#verification-link").isDisabled(), true);
      });
    });
  });
}

test("a failed apply lists its steps in the developer view only", async () => {
  const failed = {
    success: false, bot_restarted: false, message: "云端配置应用失败，本地配置保持不变。",
    steps: [{ step: "check", success: true, error: "" }, { step: "check_kb_text", success: false, error: "知识库第 1 条问答缺少问题或回答。" }],
  };
  const seen = {};
  for (const mode of ["customer", "developer"]) {
    await withWorkbenchPage(browser, panels[mode], {
      beforeGoto: async (page) => {
        page.on("dialog", (dialog) => dialog.accept());
        await page.route("**/api/status", async (route) => {
          const body = await (await route.fetch()).json();
          body.cloud_config_change = { pending: true, fields: ["kb_text"], source_updated_at: null };
          await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
        });
        await page.route((url) => url.pathname === "/api/cloud-config", (route) => route.fulfill({
          status: 200, contentType: "application/json",
          body: JSON.stringify({ success: true, view: { kb_text: "答：坏的" }, local: {}, cloud_config_cache: { fetched_at: null } }),
        }));
        await page.route("**/api/cloud-config/apply", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(failed) }));
      },
    }, async (page) => {
      await waitForText(page, "#cloud-config-fields", "变更字段：kb_text");
      await page.click("#btn-cloud-config-view");
      await waitForText(page, "#cloud-config-fetched", "数据抓取时间：未知");
      await page.click("#btn-cloud-config-apply");
      await page.waitForFunction(() => (document.querySelector("#banner .banner__body")?.textContent ?? "").includes("云端配置"));
      seen[mode] = await bannerText(page);
      await page.keyboard.press("Escape");
      await page.locator("#cloud-config-dialog[open]").waitFor({ state: "detached" });
    });
  }
  assert.equal(seen.customer, "云端配置应用失败，本地配置保持不变。");
  assert.equal(seen.developer, "云端配置应用失败，请稍后重试。：云端配置应用失败，本地配置保持不变。\ncheck: 成功\ncheck_kb_text: 失败 (知识库第 1 条问答缺少问题或回答。)");
});
