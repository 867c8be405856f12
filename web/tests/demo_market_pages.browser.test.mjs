// The demo marketplace's pages in Chromium at phone width: the buyer page
// (chat with live replies, order and pay), the QR confirmation page and the
// slider verification.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchBrowser } from "./support/browser.mjs";
import { startDemoMarket } from "./support/demo_market.mjs";

const PHONE = { width: 390, height: 844 };
let market;
let browser;

before(async () => {
  [market, browser] = await Promise.all([startDemoMarket(), launchBrowser()]);
});

after(async () => {
  await browser?.close();
  await market?.stop();
});

async function withPhonePage(pathName, run) {
  const context = await browser.newContext({ viewport: PHONE, locale: "zh-CN", isMobile: true, hasTouch: true });
  const page = await context.newPage();
  const failures = [];
  page.on("pageerror", (error) => failures.push(error.message));
  page.on("requestfailed", (request) => failures.push(`${request.url()} ${request.failure()?.errorText}`));
  page.on("request", (request) => {
    if (!request.url().startsWith(market.url) && !request.url().startsWith("data:")) failures.push(`outside request ${request.url()}`);
  });
  try {
    await page.goto(market.url + pathName);
    await run(page);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
}

async function fitsTheScreen(page) {
  const { scrollWidth, innerWidth } = await page.evaluate(() => ({
    scrollWidth: document.documentElement.scrollWidth,
    innerWidth: window.innerWidth,
  }));
  assert.ok(scrollWidth <= innerWidth, `page is ${scrollWidth}px wide on a ${innerWidth}px screen`);
}

describe("buyer page at phone width", () => {
  test("a new buyer chats about an item, sees the reply live, orders and pays", async () => {
    await withPhonePage("/", async (page) => {
      await page.waitForSelector("body[data-ready='1']");
      await fitsTheScreen(page);
      assert.equal(await page.locator("#item-list .item-card").count(), 5);
      // every item image is served by the marketplace itself and loads; the
      // page is ready once the list is drawn, its images may still be on the way
      await page.waitForFunction(() => [...document.querySelectorAll("#item-list img")].every((image) => image.complete));
      const broken = await page.$$eval("#item-list img", (images) => images.filter((image) => image.naturalWidth === 0).length);
      assert.equal(broken, 0);

      await page.fill("#new-buyer-name", "手机买家");
      await page.click("#create-buyer");
      await page.waitForFunction(() => document.querySelector("#buyer-select").selectedOptions[0]?.textContent.startsWith("手机买家"));
      const buyerId = await page.inputValue("#buyer-select");

      await page.click(".item-card[data-item-id='item-camera']");
      await page.waitForSelector("#chat-panel:not([hidden])");
      assert.equal(await page.isVisible("#buyer-panel"), false, "the chat takes the whole phone screen");
      assert.match(await page.textContent("#chat-title"), /胶片相机/);
      await fitsTheScreen(page);

      await page.click("#send-button");
      assert.equal(await page.textContent("#status-line"), "内容为空");
      await page.fill("#message-input", "相机还在吗？");
      await page.click("#send-button");
      await page.waitForSelector(".msg.buyer >> text=相机还在吗？");
      assert.equal(await page.inputValue("#message-input"), "");

      const conversation = await market.get(`/api/driver/conversations/${buyerId}`);
      assert.deepEqual(conversation.messages.map((m) => [m.role, m.content]), [["buyer", "相机还在吗？"]]);
      await market.post("/api/driver/seller_messages", { conversation_id: conversation.messages[0].conversation_id, content: "在的，欢迎下单" });
      await page.waitForSelector(".msg.seller >> text=在的，欢迎下单");

      await page.click("#order-button");
      await page.waitForSelector("#order-status >> text=已下单，待付款");
      await page.click("#pay-button");
      await page.waitForSelector("#order-status >> text=已付款，等待卖家发货");
      await page.screenshot({ path: "/tmp/demo_market_buyer_phone.png" });

      await page.click("#back-button");
      assert.equal(await page.isVisible("#buyer-panel"), true);
    });
  });
});

describe("phone pages of the seller", () => {
  test("QR confirmation for a chosen shop", async () => {
    const session = await market.post("/api/qr/sessions", {});
    await withPhonePage(new URL(session.qr_url).pathname, async (page) => {
      await page.waitForSelector("body[data-ready='1']");
      await fitsTheScreen(page);
      await page.check("input[value='shop-second']");
      await page.click("#qr-confirm");
      await page.waitForSelector("body[data-outcome='confirmed']");
      assert.match(await page.textContent("#qr-text"), /授权成功/);
    });
    const status = await fetch(`${market.url}/api/qr/sessions/${session.session_id}`, { headers: { "X-QR-Poll-Secret": session.poll_secret } }).then((r) => r.json());
    assert.equal(status.status, "confirmed");
    assert.equal(status.account_name, "二号小店");
  });

  test("QR cancelled on the phone", async () => {
    const session = await market.post("/api/qr/sessions", {});
    await withPhonePage(new URL(session.qr_url).pathname, async (page) => {
      await page.waitForSelector("body[data-ready='1']");
      await page.click("#qr-cancel");
      await page.waitForSelector("body[data-outcome='cancelled']");
    });
  });

  test("slider verification passes when dragged to the end", async () => {
    const challenge = await market.post("/api/driver/captcha", { expires_in: 60 });
    await withPhonePage(new URL(challenge.url).pathname, async (page) => {
      await page.waitForSelector("body[data-ready='1']");
      assert.match(await page.textContent("#captcha-countdown"), /还有 \d+ 秒过期/);
      const knob = await page.locator("#slider-knob").boundingBox();
      const track = await page.locator("#slider").boundingBox();
      await page.mouse.move(knob.x + knob.width / 2, knob.y + knob.height / 2);
      await page.mouse.down();
      for (let step = 1; step <= 10; step += 1) {
        await page.mouse.move(knob.x + knob.width / 2 + (track.width * step) / 10, knob.y + knob.height / 2);
      }
      await page.mouse.up();
      await page.waitForSelector("body[data-outcome='complete']");
    });
    assert.equal((await market.get(`/api/driver/captcha/${challenge.challenge_id}`)).status, "complete");
  });
});
