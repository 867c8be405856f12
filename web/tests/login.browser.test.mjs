// The login page in Chromium against the real panel.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchBrowser, openPage, startPanel } from "./support/browser.mjs";

let panel;
let browser;

before(async () => {
  [panel, browser] = await Promise.all([startPanel(), launchBrowser()]);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

async function withLoginPage(options, run) {
  const { context, page } = await openPage(browser, panel, { path: "/login", signedIn: false, ...options });
  try {
    await run(page);
  } finally {
    await context.close();
  }
}

async function fillAndSubmit(page, email, password) {
  await page.fill("#login-email", email);
  await page.fill("#login-password", password);
  await page.click("#login-submit");
}

function answerLoginWith(response) {
  return (page) => page.route("**/api/login", (route) => route.fulfill(response));
}

// Answers the workbench address itself, so a test sees where the page went
// without the login guard sending it back.
async function answerLoginAndLandOnWorkbench(page, response) {
  await answerLoginWith(response)(page);
  await page.route(new URL("/", panel.url).href, (route) =>
    route.fulfill({ status: 200, contentType: "text/html", body: '<p id="landed">workbench</p>' }),
  );
}

describe("login page", () => {
  test("signs in and returns to the page the user came from", async () => {
    await withLoginPage({ path: "/operator?tab=chat" }, async (page) => {
      assert.equal(new URL(page.url()).pathname, "/login");
      assert.equal(await page.inputValue('input[name="next"]'), "/operator?tab=chat");
      await fillAndSubmit(page, panel.admin.email, panel.admin.password);
      await page.waitForURL("**/operator?tab=chat");
      assert.equal(await page.textContent(".operator__bar .topbar__title"), "人工接待");
    });
  });

  test("shows the panel's message for a wrong password and restores the button", async () => {
    await withLoginPage({}, async (page) => {
      await fillAndSubmit(page, panel.admin.email, "not-the-key");
      const message = page.locator("#login-message");
      await assertText(message, /^邮箱或密码错误，还可尝试 \d 次。$/);
      assert.equal(await message.getAttribute("data-state"), "error");
      assert.equal(await page.isEnabled("#login-submit"), true);
      assert.equal(await page.textContent("#login-submit"), "登录");
    });
  });

  test("a 502 without JSON shows the status in the fallback text", async () => {
    await withLoginPage(
      { beforeGoto: answerLoginWith({ status: 502, contentType: "text/html", body: "<h1>Bad Gateway</h1>" }) },
      async (page) => {
        await fillAndSubmit(page, "a@b.test", "x");
        await assertText(page.locator("#login-message"), "登录失败（HTTP 502）");
        assert.equal(await page.isEnabled("#login-submit"), true);
      },
    );
  });

  test("a 429 with locked_seconds locks the button and counts down", async () => {
    await withLoginPage(
      {
        beforeGoto: async (page) => {
          await page.clock.install();
          await answerLoginWith({ status: 429, json: { success: false, message: "locked", locked_seconds: 30 } })(page);
        },
      },
      async (page) => {
        await fillAndSubmit(page, "a@b.test", "x");
        await assertText(page.locator("#login-message"), "为保护账号，请在 30 秒后再试。");
        await assertText(page.locator("#login-submit"), "已锁 30s");
        assert.equal(await page.isDisabled("#login-submit"), true);

        await page.clock.runFor(1000);
        await assertText(page.locator("#login-submit"), "已锁 29s");
        await page.clock.runFor(28000);
        await assertText(page.locator("#login-submit"), "已锁 1s");
        assert.equal(await page.isDisabled("#login-submit"), true);
        await page.clock.runFor(1000);
        await assertText(page.locator("#login-submit"), "登录");
        assert.equal(await page.isEnabled("#login-submit"), true);
      },
    );
  });

  test("the panel's own lock-out reaches the page", async () => {
    const strict = await startPanel({ env: { LOGIN_MAX_FAILURES: "1", LOGIN_LOCK_SECONDS: "45" } });
    try {
      const { context, page } = await openPage(browser, strict, { path: "/login", signedIn: false });
      await fillAndSubmit(page, strict.admin.email, "wrong");
      await assertText(page.locator("#login-message"), "为保护账号，请在 45 秒后再试。");
      assert.match(await page.textContent("#login-submit"), /^已锁 4[45]s$/);
      await context.close();
    } finally {
      await strict.stop();
    }
  });

  test("a network failure asks to check the connection", async () => {
    await withLoginPage({ beforeGoto: (page) => page.route("**/api/login", (route) => route.abort("failed")) }, async (page) => {
      await fillAndSubmit(page, "a@b.test", "x");
      await assertText(page.locator("#login-message"), "网络连接异常，请检查网络后重试。");
      assert.equal(await page.isEnabled("#login-submit"), true);
    });
  });

  test("a success without redirect goes to the workbench after the success text", async () => {
    const landOnWorkbench = (page) => answerLoginAndLandOnWorkbench(page, { status: 200, json: { success: true } });
    await withLoginPage({ beforeGoto: landOnWorkbench }, async (page) => {
      await fillAndSubmit(page, "a@b.test", "x");
      await assertText(page.locator("#login-message"), "登录成功，跳转中…");
      assert.equal(await page.locator("#login-message").getAttribute("data-state"), "success");
      assert.equal(await page.isDisabled("#login-submit"), true);
      await page.waitForURL(new URL("/", panel.url).href);
      assert.equal(await page.textContent("#landed"), "workbench");
    });
  });

  test("a redirect to another site is not followed", async () => {
    const offSite = (page) =>
      answerLoginAndLandOnWorkbench(page, { status: 200, json: { success: true, redirect: "//evil.test/" } });
    await withLoginPage({ beforeGoto: offSite }, async (page) => {
      await fillAndSubmit(page, "a@b.test", "x");
      await page.waitForURL(new URL("/", panel.url).href);
      assert.equal(await page.textContent("#landed"), "workbench");
    });
  });

  test("a signed-in user lands on the workbench and can sign out", async () => {
    const { context, page } = await openPage(browser, panel, { path: "/" });
    try {
      assert.equal(await page.textContent("#topbar-title"), "首页");
      await page.click('.sidebar [data-tab="settings"]');
      assert.equal((await page.textContent(".settings-account__email")).trim(), panel.admin.email);
      const confirmations = [];
      page.on("dialog", (dialog) => {
        confirmations.push(dialog.message());
        dialog.accept();
      });
      await page.click("#btn-logout");
      await page.waitForURL("**/login");
      assert.deepEqual(confirmations, ["确定退出本软件登录？不会退出Korvel授权。"]);
      await page.goto("/operator");
      assert.equal(new URL(page.url()).pathname, "/login");
      assert.equal(await page.inputValue('input[name="next"]'), "/operator");
    } finally {
      await context.close();
    }
  });

  test("shows '登录中…' while the request is under way", async () => {
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await withLoginPage(
      {
        beforeGoto: (page) =>
          page.route("**/api/login", async (route) => {
            await held;
            await route.fulfill({ status: 401, json: { success: false, message: "账号不存在" } });
          }),
      },
      async (page) => {
        await page.fill("#login-email", "a@b.test");
        await page.fill("#login-password", "x");
        await page.click("#login-submit", { noWaitAfter: true });
        await assertText(page.locator("#login-submit"), "登录中…");
        assert.equal(await page.isDisabled("#login-submit"), true);
        release();
        await assertText(page.locator("#login-message"), "账号不存在");
      },
    );
  });
});

async function assertText(locator, expected, timeout = 5000) {
  const deadline = Date.now() + timeout;
  let actual;
  for (;;) {
    actual = (await locator.textContent())?.trim();
    const matches = expected instanceof RegExp ? expected.test(actual) : actual === expected;
    if (matches) return;
    if (Date.now() > deadline) break;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  assert.fail(`expected ${expected} but the text is ${JSON.stringify(actual)}`);
}
