// The "AI 草稿" of a taken-over conversation in Chromium, against the real
// chain (panel, bot, demo marketplace, fake model): the draft is the bot's
// answer with the bot's prompt and the conversation so far, lands in the
// input box, is never sent by itself and never ends the take-over; a model
// failure says so. In the chat tab and on the operator page.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchBrowser, login } from "../support/browser.mjs";
import { eventually, startConversationStack } from "../support/conversation_stack.mjs";

let browser;
let stack;

before(async () => {
  [browser, stack] = await Promise.all([launchBrowser(), startConversationStack()]);
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

async function withPage(path, run) {
  const context = await browser.newContext({ baseURL: stack.url, locale: "zh-CN", viewport: { width: 1280, height: 800 } });
  await login(context, stack);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  try {
    await page.goto(path);
    await page.waitForFunction(() => document.body.classList.contains("is-ready"));
    await run(page);
    assert.deepEqual(errors, [], "no script errors");
  } finally {
    await context.close();
  }
}

const listItem = (page, title) => page.locator(".chat-list__item", { has: page.locator(".chat-list__title", { hasText: title }) });
const inputHint = (page) => page.locator("#chat-input-hint").textContent().then((t) => (t ?? "").trim());

// A buyer whose first message the bot answered, taken over in the page.
async function takenOver(page, buyer, first, reply) {
  await stack.modelWhen(first, { type: "text", content: reply }, 1);
  await stack.buyerSays(buyer, first);
  await eventually(async () => (await stack.buyerView(buyer)).length === 2, { what: "the bot's reply" });
  const item = listItem(page, buyer);
  await item.waitFor();
  await item.click();
  assert.equal(await page.locator("#btn-draft").isVisible(), false, "no draft before the take-over");
  await page.locator("#btn-takeover").click();
  await page.locator("#btn-release").waitFor({ state: "visible" });
  await page.locator("#btn-draft").waitFor({ state: "visible" });
}

describe("AI draft", () => {
  test("chat tab: the draft is the bot's answer in the input box, never sent, the take-over stays", async () => {
    await withPage("/?tab=chat", async (page) => {
      await page.locator("#chat-live-status", { hasText: "实时连接正常" }).waitFor();
      await takenOver(page, "draft-buyer", "这台相机还在吗", "在的，九成新");
      await stack.buyerSays("draft-buyer", "最低多少钱");
      await page.locator("#chat-messages .chat-message", { hasText: "最低多少钱" }).waitFor();
      const before = (await stack.modelRequests()).length;
      await stack.modelWhen("最低多少钱", { type: "text", content: "最低 680，今天包邮发货" }, 1);

      await page.locator("#btn-draft").click();
      await page.waitForFunction(() => document.getElementById("chat-input").value === "最低 680，今天包邮发货");
      assert.equal(await inputHint(page), "AI 草稿已放入输入框，请修改后再发送。");
      const requests = await stack.modelRequests();
      assert.equal(requests.length, before + 1, "one model request for the draft");
      const messages = requests.at(-1).body.messages;
      assert.equal(messages[0].role, "system");
      assert.deepEqual(messages.slice(1).map((m) => [m.role, m.content]), [
        ["user", "这台相机还在吗"], ["assistant", "在的，九成新"], ["user", "最低多少钱"],
      ], "the bot's prompt with the conversation so far");

      // Nothing reaches the buyer, the take-over stays.
      await new Promise((resolve) => setTimeout(resolve, 2500));
      const seen = await stack.buyerView("draft-buyer");
      assert.equal(seen.some((m) => m.content === "最低 680，今天包邮发货"), false, "a draft is never sent by itself");
      assert.equal(seen.length, 3);
      assert.equal(await page.locator("#btn-release").isVisible(), true);
      assert.equal(await page.locator("#chat-tag").textContent(), "人工接管中");

      // The seller edits and sends it.
      await page.locator("#chat-input").fill("最低 680，今天发货");
      await page.locator("#btn-send").click();
      await eventually(async () => (await stack.buyerView("draft-buyer")).some((m) => m.content === "最低 680，今天发货"),
        { what: "the seller's edited reply at the buyer" });

      // A failing model: a clear message, the input untouched.
      await stack.modelWhen("最低多少钱", { type: "error", status: 500, body: "boom" }, 10);
      await page.locator("#chat-input").fill("我自己写的");
      await page.locator("#btn-draft").click();
      await page.waitForFunction(() => document.getElementById("chat-input-hint").textContent.startsWith("AI 草稿生成失败"));
      assert.equal(await page.locator("#chat-input").inputValue(), "我自己写的");
      assert.equal(await page.locator("#btn-release").isVisible(), true);
    });
  });

  test("operator page: the same draft for a taken-over conversation", async () => {
    await stack.modelWhen("能小刀吗", { type: "text", content: "可以少 20" }, 1);
    await stack.buyerSays("operator-draft", "能小刀吗");
    await eventually(async () => (await stack.buyerView("operator-draft")).length === 2, { what: "the bot's reply" });
    await withPage("/operator", async (page) => {
      const item = page.locator(".chat-list__item", { hasText: "operator-draft" }).first();
      await item.waitFor();
      await item.click();
      await page.locator("#btn-takeover").click();
      await page.locator("#btn-draft").waitFor({ state: "visible" });
      await stack.modelWhen("能小刀吗", { type: "text", content: "最多少 30 哦" }, 1);
      await page.locator("#btn-draft").click();
      await page.waitForFunction(() => document.getElementById("chat-input").value === "最多少 30 哦");
      await new Promise((resolve) => setTimeout(resolve, 1500));
      assert.equal((await stack.buyerView("operator-draft")).some((m) => m.content === "最多少 30 哦"), false);
    });
  });
});
