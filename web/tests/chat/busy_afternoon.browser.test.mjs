// A busy afternoon in the chat tab, in Chromium against the real chain (panel,
// bot, demo marketplace, fake model): the live connection drops while buyers
// write (the panel closing a page that fell behind with 1013, and a plain
// drop as when the panel restarts), and afterwards the list and the open
// conversation hold every message in the marketplace's order, none twice;
// double clicks queue one command; the seller's reply typed in the
// marketplace's own app is the seller's (人工); a failed command never shows
// an exception text in the customer view; a marketplace that drops the
// connection or answers garbage in the middle of a send ends the command with
// a reason (none stays queued) and the next send goes through.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchBrowser, login } from "../support/browser.mjs";
import { DEMO_ITEM, eventually, startConversationStack } from "../support/conversation_stack.mjs";

let browser;
let stack;

before(async () => {
  [browser, stack] = await Promise.all([launchBrowser(), startConversationStack()]);
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

async function withChatPage(run, { beforeGoto } = {}) {
  const context = await browser.newContext({ baseURL: stack.url, locale: "zh-CN", viewport: { width: 1280, height: 800 } });
  await login(context, stack);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.on("dialog", (dialog) => dialog.accept());
  try {
    if (beforeGoto) await beforeGoto(page);
    await page.goto("/?tab=chat");
    await page.waitForFunction(() => document.body.classList.contains("is-ready"));
    await run(page);
    assert.deepEqual(errors, [], "no script errors");
  } finally {
    await context.close();
  }
}

const post = (route, body) => fetch(stack.market_url + route, {
  method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body),
}).then((response) => response.json());

const listItem = (page, title) => page.locator(".chat-list__item", { has: page.locator(".chat-list__title", { hasText: title }) });
const shownMessages = (page) => page.$$eval("#chat-messages .chat-message", (nodes) => nodes.map((node) => ({
  buyer: node.classList.contains("chat-message--buyer"),
  text: (node.querySelector(".chat-message__text, .chat-message__tag")?.textContent ?? "").trim(),
  meta: (node.querySelector(".chat-message__meta")?.textContent ?? "").trim(),
})));
const liveState = (page) => page.evaluate(() => document.getElementById("chat-live-status")?.dataset.state ?? "");

// What the buyer sees in the marketplace, as the page should show it.
async function marketplaceView(buyerId) {
  return (await stack.buyerView(buyerId)).map((m) => ({ buyer: m.role === "buyer", text: m.content }));
}

// Waits until the open conversation shows exactly what the marketplace holds.
async function showsEveryMessageOnce(page, buyerId, { timeout = 20000 } = {}) {
  let shown = [];
  let held = [];
  await eventually(async () => {
    held = await marketplaceView(buyerId);
    shown = (await shownMessages(page)).map(({ buyer, text }) => ({ buyer, text }));
    return JSON.stringify(shown) === JSON.stringify(held);
  }, { timeout, what: "the open conversation matching the marketplace" }).catch(() => {
    assert.deepEqual(shown, held, "the open conversation holds every message in order, none twice");
  });
  return shown;
}

describe("a busy afternoon", () => {
  test("the live connection drops during a burst; afterwards nothing is missing, out of order or twice", async () => {
    let pageSide = null;
    let serverSide = null;
    let connections = 0;
    await withChatPage(async (page) => {
      await page.locator("#chat-live-status[data-state='up']").waitFor();
      await stack.buyerSays("burst-open", "第1条：在吗");
      await listItem(page, "burst-open").click();
      await page.locator("#chat-messages .chat-message--buyer", { hasText: "第1条：在吗" }).waitFor();

      for (const [round, code] of [[1, 1013], [2, 1001]]) {
        // the connection ends (a page that fell behind, then a panel going away) ...
        const before = connections;
        await pageSide.close({ code, reason: "test" });
        await serverSide.close();
        await page.waitForFunction(() => document.getElementById("chat-live-status").dataset.state === "down");
        // ... while buyers keep writing
        const others = [`burst-${round}-a`, `burst-${round}-b`, `burst-${round}-c`];
        for (let index = 2; index <= 5; index += 1) {
          await stack.buyerSays("burst-open", `第${round}轮第${index}条`);
          await stack.buyerSays(others[index % 3], `另一位买家第${round}轮第${index}条`);
        }
        await eventually(async () => connections > before && (await liveState(page)) === "up", { what: "the reconnect" });
        const shown = await showsEveryMessageOnce(page, "burst-open");
        const buyerLines = shown.filter((m) => m.buyer).map((m) => m.text);
        assert.equal(new Set(buyerLines).size, buyerLines.length, "no buyer message twice");
        for (const other of others) await listItem(page, other).waitFor();
        assert.equal(await listItem(page, "burst-open").count(), 1, "one list entry per conversation");
      }
    }, {
      beforeGoto: (page) => page.routeWebSocket(/\/ws\/events/, (ws) => {
        connections += 1;
        pageSide = ws;
        serverSide = ws.connectToServer(); // frames pass both ways until the test closes them
      }),
    });
  });

  test("double clicks queue one take-over, release, stop and restore each", async () => {
    await stack.buyerSays("double-buyer", "你好，可以看看吗");
    await eventually(async () => (await stack.buyerView("double-buyer")).length === 2);
    const queued = [];
    await withChatPage(async (page) => {
      page.on("request", (request) => {
        const match = /\/api\/conv\/[^/]+\/(takeover|release|stop_auto_reply|restore_auto_reply)$/.exec(new URL(request.url()).pathname);
        if (match && request.method() === "POST") queued.push(match[1]);
      });
      await listItem(page, "double-buyer").click();
      await page.locator("#btn-takeover").dblclick();
      await page.locator("#chat-input-hint", { hasText: "接管命令已下发" }).waitFor();
      await page.locator("#btn-release:not([hidden])").waitFor();
      await page.locator("#btn-release").dblclick();
      await page.locator("#btn-takeover:not([hidden])").waitFor();
      await page.locator("#btn-stop-auto").dblclick();
      await page.locator("#btn-restore-auto:not([hidden])").waitFor();
      await page.locator("#btn-restore-auto").dblclick();
      await page.locator("#btn-stop-auto:not([hidden])").waitFor();
      await page.locator("#chat-command-status", { hasText: "✓ 成功" }).waitFor();
      await page.waitForTimeout(300);
    });
    assert.deepEqual(queued, ["takeover", "release", "stop_auto_reply", "restore_auto_reply"]);
  });

  test("the seller's reply typed in the marketplace's app is the seller's, never the AI's", async () => {
    await stack.modelWhen("能发顺丰吗", { type: "text", content: "可以发顺丰" });
    await stack.buyerSays("app-buyer", "能发顺丰吗");
    await eventually(async () => (await stack.buyerView("app-buyer")).length === 2);
    await withChatPage(async (page) => {
      await listItem(page, "app-buyer").click();
      await page.locator("#chat-messages .chat-message", { hasText: "可以发顺丰" }).waitFor();
      await page.locator("#chat-live-status[data-state='up']").waitFor();
      await post("/api/driver/seller_messages", { buyer_id: "app-buyer", item_id: DEMO_ITEM, content: "我是店主本人，下午就发" });
      const live = page.locator("#chat-messages .chat-message", { hasText: "我是店主本人，下午就发" });
      await live.waitFor();
      assert.match(await live.locator(".chat-message__meta").textContent(), /^人工 · .*其他端$/);
      // and the same after reading the history again
      await page.reload();
      await page.waitForFunction(() => document.body.classList.contains("is-ready"));
      await listItem(page, "app-buyer").click();
      const stored = page.locator("#chat-messages .chat-message", { hasText: "我是店主本人，下午就发" });
      await stored.waitFor();
      assert.match(await stored.locator(".chat-message__meta").textContent(), /^人工 · /);
      const ai = page.locator("#chat-messages .chat-message", { hasText: "可以发顺丰" });
      assert.match(await ai.locator(".chat-message__meta").textContent(), /^AI · /);
    });
  });

  test("a failed command shows its reason without an exception text in the customer view", async () => {
    await stack.buyerSays("failing-buyer", "在吗");
    await eventually(async () => (await stack.buyerView("failing-buyer")).length === 2);
    await withChatPage(async (page) => {
      await listItem(page, "failing-buyer").click();
      await page.locator("#btn-takeover").click();
      await page.locator("#chat-command-status", { hasText: "✗ 失败：操作失败，请稍后重试。" }).waitFor();
      assert.doesNotMatch(await page.textContent("#chat-command-status"), /Traceback|KeyError|\/home\//);
      // the bot did take over (only its status answer was shaped): a plain reason is shown as it is
      await page.locator("#btn-release:not([hidden])").waitFor();
      await page.locator("#btn-release").click();
      await page.locator("#chat-command-status", { hasText: "✗ 失败：与Korvel的连接已断开，消息没有发出，请稍后重试" }).waitFor();
    }, {
      beforeGoto: (page) => {
        let asked = 0;
        return page.route("**/api/commands/*/status", (route) => {
          asked += 1;
          const detail = asked === 1
            ? "Traceback (most recent call last):\n  File \"/home/seller/panel/reply/bot_session.py\", line 9\nKeyError: 'message_id'"
            : "与Korvel的连接已断开，消息没有发出，请稍后重试";
          return route.fulfill({
            status: 200, contentType: "application/json",
            body: JSON.stringify({ success: true, command: { status: "failed", result_detail: detail } }),
          });
        });
      },
    });
  });

  test("a marketplace dropping the connection or answering garbage mid-send: the command ends with a reason, the next one goes through", async () => {
    await stack.buyerSays("fault-buyer", "在吗，想问问");
    await eventually(async () => (await stack.buyerView("fault-buyer")).length === 2);
    await withChatPage(async (page) => {
      await listItem(page, "fault-buyer").click();
      await page.locator("#btn-takeover").click();
      await page.locator("#btn-release:not([hidden])").waitFor();
      for (const [fault, text] of [["garbage", "第一次发送"], ["drop", "第二次发送"]]) {
        await post("/api/driver/faults", { request: "send_message", fault });
        await page.fill("#chat-input", text);
        await page.press("#chat-input", "Control+Enter");
        await page.locator("#chat-command-status", { hasText: "✗ 失败：与Korvel的连接已断开，消息没有发出，请稍后重试" }).waitFor({ timeout: 20000 });
        assert.equal((await stack.buyerView("fault-buyer")).some((m) => m.content === text), false, `${fault}: not sent`);
      }
      // the bot connects again by itself: a send goes through once it has
      await eventually(async () => {
        await page.fill("#chat-input", "这次能收到吗");
        await page.press("#chat-input", "Control+Enter");
        await page.waitForFunction(() => /^(✓|✗)/.test(document.getElementById("chat-command-status").textContent), null, { timeout: 20000 });
        return (await page.textContent("#chat-command-status")).startsWith("✓");
      }, { timeout: 30000, interval: 500, what: "a send after the reconnect" });
      await eventually(async () => (await stack.buyerView("fault-buyer")).some((m) => m.content === "这次能收到吗"));
      assert.equal((await stack.buyerView("fault-buyer")).filter((m) => m.content === "这次能收到吗").length, 1);
      await page.locator("#btn-release").click();
      await page.locator("#btn-takeover:not([hidden])").waitFor();
    });
  });
});
