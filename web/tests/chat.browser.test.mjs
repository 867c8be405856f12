// The chat tab and the operator page in Chromium, against the real chain:
// panel, bot, demo marketplace and fake model (tests/support/conversation_stack.py),
// in the customer and the developer view, at desktop and phone width.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchBrowser, login } from "./support/browser.mjs";
import { eventually, startConversationStack } from "./support/conversation_stack.mjs";

let browser;
let customerStack; // PANEL_UI_MODE customer (the default)
let developerStack; // PANEL_UI_MODE developer

before(async () => {
  [browser, customerStack, developerStack] = await Promise.all([
    launchBrowser(),
    startConversationStack(),
    startConversationStack({ settings: { PANEL_UI_MODE: "developer" } }),
  ]);
});

after(async () => {
  await browser?.close();
  await Promise.all([customerStack?.stop(), developerStack?.stop()]);
});

const PHONE = { width: 390, height: 780 };
const DESKTOP = { width: 1280, height: 800 };

async function withPage(stack, { path = "/?tab=chat", viewport = DESKTOP, beforeGoto, scriptErrors = false } = {}, run) {
  const context = await browser.newContext({ baseURL: stack.url, locale: "zh-CN", viewport, hasTouch: viewport === PHONE });
  await login(context, stack);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.on("dialog", (dialog) => dialog.accept());
  try {
    if (beforeGoto) await beforeGoto(page);
    await page.goto(path);
    await page.waitForFunction(() => document.body.classList.contains("is-ready"));
    await run(page);
    if (!scriptErrors) assert.deepEqual(errors, [], "no script errors");
  } finally {
    await context.close();
  }
}

const text = (page, selector) => page.locator(selector).first().textContent().then((t) => (t ?? "").trim());
const listItem = (page, title) => page.locator(".chat-list__item", { has: page.locator(".chat-list__title", { hasText: title }) });
const messageTexts = (page) => page.$$eval("#chat-messages .chat-message", (nodes) => nodes.map((n) => n.innerText.replace(/\s+/g, " ").trim()));

async function waitForText(page, selector, expected, timeout = 10000) {
  await page.waitForFunction(
    ([sel, want]) => (document.querySelector(sel)?.textContent ?? "").trim() === want,
    [selector, expected], { timeout },
  ).catch(async () => assert.fail(`${selector}: expected ${JSON.stringify(expected)}, found ${JSON.stringify(await text(page, selector))}`));
}

describe("chat tab", () => {
  test("a buyer's message and the model's reply arrive live; the customer page asks for the customer view", async () => {
    const stack = customerStack;
    let socketUrl = "";
    await withPage(stack, { beforeGoto: (page) => page.on("websocket", (ws) => { socketUrl = ws.url(); }) }, async (page) => {
      await waitForText(page, "#chat-live-status", "实时连接正常");
      assert.match(socketUrl, /\/ws\/events\?view=customer$/);
      await stack.modelWhen("这台相机还能便宜吗", { type: "text", content: "最低 650，今天发货" });
      await stack.buyerSays("live-buyer", "这台相机还能便宜吗");
      const item = listItem(page, "live-buyer");
      await item.waitFor();
      await page.waitForFunction(() => Array.from(document.querySelectorAll(".chat-list__preview"))
        .some((node) => node.textContent === "AI：最低 650，今天发货"));
      assert.equal(await item.locator(".chat-list__time").textContent(), "刚刚");
      await item.click();
      await page.waitForFunction(() => document.querySelectorAll("#chat-messages .chat-message").length === 2);
      const [buyer, ai] = await messageTexts(page);
      assert.match(buyer, /^这台相机还能便宜吗 买家 · \d{4}\/\d{1,2}\/\d{1,2} \d{2}:\d{2}:\d{2}$/);
      assert.match(ai, /^最低 650，今天发货 AI · /);
      assert.equal(await text(page, "#chat-title"), "live-buyer");
      assert.equal(await text(page, "#chat-subtitle"), "商品：九成新胶片相机 带原装皮套");
      // a later message shows in the open conversation without a reload
      await stack.buyerSays("live-buyer", "[图片]");
      await page.locator("#chat-messages .chat-message__tag", { hasText: "[图片]" }).waitFor();
      await stack.buyerSays("live-buyer", "图片内容：一台带皮套的相机");
      await page.locator("#chat-messages details summary", { hasText: "📷 买家发来图片（点击展开识别详情）" }).waitFor();
      const texts = await messageTexts(page);
      assert.equal(texts.filter((t) => t.startsWith("[图片]")).length, 1, "history and live event show a message once");
    });
  });

  test("take-over silences the bot, the seller's text reaches the buyer, release restores it", async () => {
    const stack = customerStack;
    await stack.buyerSays("takeover-buyer", "你好");
    await eventually(async () => (await stack.buyerView("takeover-buyer")).length === 2);
    await withPage(stack, {}, async (page) => {
      await listItem(page, "takeover-buyer").click();
      await page.locator("#btn-takeover").click();
      // the hint of the queued command, before the bot has carried it out
      await waitForText(page, "#chat-input-hint", "接管命令已下发");
      await page.waitForFunction(() => ["⏳ 待执行", "⚙️ 执行中", "✓ 成功"].includes(document.getElementById("chat-command-status").textContent));
      await waitForText(page, "#chat-command-status", "✓ 成功");
      await waitForText(page, "#chat-tag", "人工接管中");
      assert.equal(await page.locator("#btn-release").isVisible(), true);
      assert.equal(await page.locator("#btn-takeover").isVisible(), false);
      await listItem(page, "takeover-buyer").locator(".chat-tag", { hasText: "已接管" }).waitFor();

      const asked = (await stack.modelRequests()).length;
      await stack.buyerSays("takeover-buyer", "能少点吗");
      await page.locator("#chat-messages .chat-message--buyer", { hasText: "能少点吗" }).waitFor();
      await page.fill("#chat-input", "可以少 30，马上拍吧");
      await page.press("#chat-input", "Control+Enter");
      await waitForText(page, "#chat-input-hint", "已发送，main 进程稍后会真发到Korvel");
      assert.equal(await page.inputValue("#chat-input"), "");
      const sent = page.locator("#chat-messages .chat-message", { hasText: "可以少 30，马上拍吧" });
      await sent.waitFor();
      assert.match(await sent.textContent(), /人工（面板） · /);
      await eventually(async () => (await stack.buyerView("takeover-buyer")).some((m) => m.content === "可以少 30，马上拍吧"));
      assert.equal((await stack.modelRequests()).length, asked, "no automatic reply while taken over");

      await page.fill("#chat-input", "   ");
      await page.click("#btn-send");
      await waitForText(page, "#chat-input-hint", "内容为空");

      await page.locator("#btn-release").click();
      await waitForText(page, "#chat-command-status", "✓ 成功");
      await page.locator("#btn-takeover").waitFor();
      assert.equal(await page.locator("#chat-tag").isVisible(), false);
      await stack.buyerSays("takeover-buyer", "好的我拍了");
      await page.locator("#chat-messages .chat-message", { hasText: "AI回复：好的我拍了" }).waitFor();
    });
  });

  test("developer view: ending and restoring reception, and a payment ending it live", async () => {
    const stack = developerStack;
    await stack.buyerSays("pay-buyer", "我要了");
    await eventually(async () => (await stack.buyerView("pay-buyer")).length === 2);
    let socketUrl = "";
    await withPage(stack, { beforeGoto: (page) => page.on("websocket", (ws) => { socketUrl = ws.url(); }) }, async (page) => {
      assert.equal(await text(page, "#topbar-title"), "对话工作台");
      await listItem(page, "pay-buyer").click();
      await page.locator("#btn-stop-auto").click();
      await waitForText(page, "#chat-tag", "已结束自动接待");
      await waitForText(page, "#chat-input-hint", "已结束自动接待");
      assert.equal(await page.locator("#btn-restore-auto").isVisible(), true);
      assert.equal(await page.locator("#btn-takeover").isVisible(), false);
      await listItem(page, "pay-buyer").locator(".chat-tag", { hasText: "已停回" }).waitFor();
      await page.locator("#btn-restore-auto").click();
      await waitForText(page, "#chat-input-hint", "已重新开启自动接待");
      await page.locator("#btn-stop-auto").waitFor();
      await waitForText(page, "#chat-command-status", "✓ 成功");

      await stack.buyerPays("pay-buyer");
      await waitForText(page, "#chat-tag", "已付款 · 自动接待已结束");
      await listItem(page, "pay-buyer").locator(".chat-tag", { hasText: "已付款·停回" }).waitFor();
      await page.locator("#chat-messages .chat-message--system", { hasText: "买家已付款" }).waitFor();
      assert.match(socketUrl, /\/ws\/events$/, "the developer page asks for the full view");
    });
  });

  test("a late history answer for an earlier selection is dropped", async () => {
    const stack = customerStack;
    await stack.buyerSays("slow-a", "第一个买家");
    await stack.buyerSays("slow-b", "第二个买家");
    await eventually(async () => (await stack.buyerView("slow-b")).length === 2);
    await withPage(stack, {}, async (page) => {
      const idOf = (title) => listItem(page, title).getAttribute("data-id");
      const slowId = await (async () => { await listItem(page, "slow-a").waitFor(); return idOf("slow-a"); })();
      await page.route(`**/api/conversations/${slowId}/history`, async (route) => {
        await new Promise((resolve) => setTimeout(resolve, 1500)); // the answer is late
        await route.continue();
      });
      const lateAnswer = page.waitForResponse((r) => r.url().includes(`/api/conversations/${slowId}/history`));
      await listItem(page, "slow-a").click();
      await listItem(page, "slow-b").click();
      await page.locator("#chat-messages .chat-message--buyer", { hasText: "第二个买家" }).waitFor();
      await lateAnswer;
      await page.waitForTimeout(200);
      assert.equal(await text(page, "#chat-title"), "slow-b");
      const texts = await messageTexts(page);
      assert.ok(texts.every((t) => !t.includes("第一个买家")), texts.join(" | "));
    });
  });

  test("a model failure gives the buyer the holding text and shows an alert", async () => {
    const stack = customerStack;
    await withPage(stack, {}, async (page) => {
      await waitForText(page, "#chat-live-status", "实时连接正常");
      await stack.modelWhen("模型坏了", { type: "error", status: 500 }, 2);
      await stack.buyerSays("down-buyer", "模型坏了吗");
      await eventually(async () => (await stack.buyerView("down-buyer")).some((m) => m.content === "亲，稍等一下哦，马上为您回复～"));
      const alert = page.locator("#chat-alert");
      await alert.waitFor();
      assert.match(await alert.textContent(), /^AI 模型暂时没有给出可用回复，已向买家发送暂候语。/);
      await page.locator("#banner", { hasText: "AI 模型暂时没有给出可用回复" }).waitFor();
      await listItem(page, "down-buyer").click();
      await page.locator("#chat-messages .chat-message__source", { hasText: "暂候语" }).waitFor();
    });
  });

  test("phone width: the open conversation takes the screen and the back button returns to the list", async () => {
    const stack = customerStack;
    await stack.buyerSays("phone-buyer", "手机上看");
    await withPage(stack, { viewport: PHONE }, async (page) => {
      await listItem(page, "phone-buyer").tap();
      await page.locator("#chat-messages .chat-message--buyer", { hasText: "手机上看" }).waitFor();
      assert.equal(await page.locator(".chat__list-pane").isVisible(), false);
      assert.equal(await page.locator("#chat-back").isVisible(), true);
      const box = await page.locator("#chat-detail").boundingBox();
      assert.ok(box.width > PHONE.width - 40, `detail uses the width (${box.width})`);
      await page.locator("#chat-back").tap();
      assert.equal(await page.locator(".chat__list-pane").isVisible(), true);
      assert.equal(await page.locator("#chat-detail").isVisible(), false);
    });
  });

  test("the dashboard counts the real conversations", async () => {
    const stack = customerStack;
    const counters = (page) => page.evaluate(() => Object.fromEntries(
      ["today_messages", "ai_replies", "takeover_count", "active_conversations"]
        .map((name) => [name, document.querySelector(`[data-metric="${name}"]`).textContent.trim()])));
    const shown = async (page) => {
      await page.waitForFunction(() => /^\d+$/.test(document.querySelector('[data-metric="active_conversations"]').textContent.trim()));
      return Object.fromEntries(Object.entries(await counters(page)).map(([name, value]) => [name, Number(value)]));
    };
    let before;
    await withPage(stack, { path: "/?tab=dashboard" }, async (page) => { before = await shown(page); });
    // a new buyer asks twice and is answered twice, then the seller takes the conversation over
    await stack.modelWhen("统计第一问", { type: "text", content: "第一问的回答" });
    await stack.modelWhen("统计第二问", { type: "text", content: "第二问的回答" });
    await stack.buyerSays("count-buyer", "统计第一问");
    await eventually(async () => (await stack.buyerView("count-buyer")).length === 2);
    await stack.buyerSays("count-buyer", "统计第二问");
    await eventually(async () => (await stack.buyerView("count-buyer")).length === 4);
    await withPage(stack, {}, async (page) => {
      await listItem(page, "count-buyer").click();
      await page.locator("#btn-takeover").click();
      await waitForText(page, "#chat-command-status", "✓ 成功");
    });
    await withPage(stack, { path: "/?tab=dashboard" }, async (page) => {
      assert.deepEqual(await shown(page), {
        today_messages: before.today_messages + 2,
        ai_replies: before.ai_replies + 2,
        takeover_count: before.takeover_count + 1,
        active_conversations: before.active_conversations + 1,
      });
    });
  });
});

describe("operator page", () => {
  for (const [name, viewport] of [["desktop", DESKTOP], ["phone", PHONE]]) {
    test(`takes over and answers a buyer (${name})`, async () => {
      const stack = customerStack;
      const buyer = `operator-${name}`;
      await stack.buyerSays(buyer, "有人吗");
      await eventually(async () => (await stack.buyerView(buyer)).length === 2);
      await withPage(stack, { path: "/operator", viewport }, async (page) => {
        await waitForText(page, "#operator-status .status-pill__text", "服务运行中");
        await waitForText(page, "#chat-live-status", "实时连接正常");
        const item = page.locator(".chat-list__item", { has: page.locator(".chat-list__title", { hasText: buyer }) });
        await item.click();
        await page.locator("#chat-messages .chat-message--buyer", { hasText: "有人吗" }).waitFor();
        const subtitle = await text(page, "#chat-subtitle");
        assert.match(subtitle, /^会话：conv-[0-9a-f]+ · 商品：九成新胶片相机 带原装皮套$/);
        assert.equal(await page.locator("#btn-stop-auto").count(), 0, "no reception controls on the operator page");
        await page.click("#btn-takeover");
        await waitForText(page, "#chat-command-status", "✓ 成功");
        await waitForText(page, "#chat-tag", "人工接管中");
        if (viewport === PHONE) {
          assert.equal(await item.isVisible(), false, "the list gives way to the conversation");
        } else {
          await item.locator(".chat-tag", { hasText: "已接管" }).waitFor();
        }
        await page.fill("#chat-input", `人工回复 ${name}`);
        await page.click("#btn-send");
        await waitForText(page, "#chat-input-hint", "已发送，稍后同步到会话");
        const sent = page.locator("#chat-messages .chat-message", { hasText: `人工回复 ${name}` });
        await sent.waitFor();
        assert.match(await sent.textContent(), /人工 · /);
        await eventually(async () => (await stack.buyerView(buyer)).some((m) => m.content === `人工回复 ${name}`));
        await page.click("#btn-release");
        await page.locator("#btn-takeover").waitFor();
      });
    });
  }

  test("shows the security-verification banner while the marketplace pauses the shop", async () => {
    const stack = customerStack;
    await withPage(stack, { path: "/operator" }, async (page) => {
      await waitForText(page, "#chat-live-status", "实时连接正常");
      await stack.risk("pause", "检测到异常操作，消息功能已暂停。");
      await page.locator("#risk-banner").waitFor();
      assert.equal(await text(page, "#risk-banner-message"), "检测到异常操作，消息功能已暂停。");
      await stack.risk("resume", "消息功能已恢复。");
      await page.locator("#risk-banner").waitFor({ state: "hidden" });
    });
  });

  test("shows script errors in its message area", async () => {
    await withPage(customerStack, { path: "/operator", scriptErrors: true }, async (page) => {
      await page.evaluate(() => setTimeout(() => { throw new Error("boom"); }, 0));
      await page.locator("#operator-message", { hasText: "⚠️ JS 错误：boom" }).waitFor();
      assert.match(await text(page, "#operator-message"), /如果一直看到这个，请反馈上面的错误信息。/);
      await page.evaluate(() => { Promise.reject(new Error("later")); });
      await page.locator("#operator-message", { hasText: "⚠️ Promise 错误：later" }).waitFor();
    });
  });
});
