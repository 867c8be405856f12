// Bidirectional-text controls in what a buyer writes (name and message) are
// shown as marks in the chat tab and on the operator page, never obeyed:
// the real panel, bot, demo marketplace and fake model, in Chromium.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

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

const CONTROLS = ["\u202E", "\u202D", "\u2066", "\u2067", "\u200F", "\u061C"];
const mark = (ch) => `[U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, "0")}]`;

async function addBuyer(buyerId, name) {
  const answer = await fetch(`${stack.market_url}/api/driver/buyers`, {
    method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ buyer_id: buyerId, name }),
  });
  assert.equal(answer.status, 200);
}

test("controls in buyer names and messages are shown, not obeyed, in the chat tab and on the operator page", async () => {
  for (const [index, control] of CONTROLS.entries()) {
    await addBuyer(`bidi-${index}`, `小${control}林${index}`);
    await stack.buyerSays(`bidi-${index}`, `付款${control}001元`);
  }
  await eventually(async () => (await stack.buyerView(`bidi-${CONTROLS.length - 1}`)).length === 2);
  for (const [path, operator] of [["/?tab=chat", false], ["/operator", true]]) {
    const context = await browser.newContext({ baseURL: stack.url, locale: "zh-CN", viewport: { width: 1280, height: 800 } });
    await login(context, stack);
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(error.message));
    try {
      await page.goto(path);
      for (const [index, control] of CONTROLS.entries()) {
        const title = operator ? `bidi-${index}` : `小${mark(control)}林${index}`;
        const item = page.locator(".chat-list__item", { has: page.locator(".chat-list__title", { hasText: title }) });
        await item.waitFor();
        const preview = (await item.locator(".chat-list__preview").textContent()) ?? "";
        assert.ok(!CONTROLS.some((c) => preview.includes(c)), `no control left in the preview: ${JSON.stringify(preview)}`);
        await item.click();
        const message = page.locator("#chat-messages .chat-message--buyer").first();
        await message.waitFor();
        await eventually(async () => ((await message.textContent()) ?? "").includes(`付款${mark(control)}001元`),
          { what: "the message with its control shown" });
        const header = `${await page.locator("#chat-title").textContent()}${await page.locator("#chat-subtitle").textContent()}`;
        assert.ok(!CONTROLS.some((c) => header.includes(c)), `no control left in the header: ${JSON.stringify(header)}`);
        if (!operator) assert.equal((await page.locator("#chat-title").textContent()).trim(), `小${mark(control)}林${index}`);
        // what the seller sees reads left to right as written: 付, 款, ..., 0, 0, 1, 元 one after another
        const lefts = await message.evaluate((node) => {
          const piece = document.createTreeWalker(node.querySelector(".chat-message__text"), NodeFilter.SHOW_TEXT).nextNode();
          const range = document.createRange();
          const left = (index) => {
            range.setStart(piece, index);
            range.setEnd(piece, index + 1);
            return range.getBoundingClientRect().left;
          };
          const amount = piece.data.indexOf("001元");
          return [0, 1, amount, amount + 1, amount + 2, amount + 3].map(left);
        });
        assert.ok(lefts.every((value, i) => i === 0 || value > lefts[i - 1]), `shown in the written order: ${lefts}`);
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
});
