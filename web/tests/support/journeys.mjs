// Helpers of the seller's journeys in Chromium: the "system browser" the panel
// opens pages in (a recorder named by the standard BROWSER setting, whose
// pages the test then opens itself), the demo marketplace's phone page and
// slider page played as the seller would, and reading the workbench's cards.

import assert from "node:assert/strict";
import { chmod, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";

import { openPage } from "./browser.mjs";
import { eventually, startConversationStack } from "./conversation_stack.mjs";

// A BROWSER setting that records each opened address in <folder>/opened.txt.
export async function browserRecorder(folder) {
  const recorder = path.join(folder, "browser.sh");
  const opened = path.join(folder, "opened.txt");
  await writeFile(recorder, `#!/bin/sh\nprintf "%s\\n" "$1" >> "${opened}"\n`);
  await chmod(recorder, 0o755);
  const pages = async () => (await readFile(opened, "utf8").catch(() => "")).split("\n").filter(Boolean);
  return {
    setting: `${recorder} %s`,
    pages,
    // the next address opened after `count` earlier ones
    next: (count, what = "a page opened by the panel") => eventually(async () => (await pages())[count], { what }),
  };
}

// One journey's chain (conversation_stack.mjs options) with a recorder as the
// seller's browser, in a scratch folder that stop() removes.
export async function startJourneyStack(name, options = {}) {
  const work = await mkdtemp(path.join(tmpdir(), `korvel-journey-${name}-`));
  const system = await browserRecorder(work);
  const stack = await startConversationStack({ ...options, settings: { BROWSER: system.setting, ...options.settings } });
  return {
    stack,
    system,
    async stop() {
      await stack.stop();
      await rm(work, { recursive: true, force: true });
    },
  };
}

// A signed-in workbench page, loaded and ready; script errors are collected
// in `errors` and dialogs accepted.
export async function openWorkbench(browser, stack, { path: pagePath = "/", viewport = { width: 1280, height: 900 }, beforeGoto } = {}) {
  const errors = [];
  const { context, page } = await openPage(browser, stack, {
    path: pagePath,
    contextOptions: { viewport },
    beforeGoto: async (page) => {
      page.on("pageerror", (error) => errors.push(error.message));
      page.on("dialog", (dialog) => dialog.accept());
      if (beforeGoto) await beforeGoto(page);
    },
  });
  await page.waitForFunction(() => document.body.classList.contains("is-ready"));
  return { context, page, errors };
}

// The demo marketplace's phone page of a QR session: the shop chosen (the
// default one unless `accountId` names another), "确认授权".
export async function confirmOnPhonePage(context, url, { outcome = "confirmed", accountId = null } = {}) {
  const phone = await context.newPage();
  try {
    await phone.goto(url);
    await phone.waitForSelector("body[data-ready='1']");
    if (accountId) await phone.check(`input[name="account"][value="${accountId}"]`);
    await phone.click("#qr-confirm");
    await phone.waitForSelector(`body[data-outcome='${outcome}']`);
  } finally {
    await phone.close();
  }
}

// The demo marketplace's slider page, dragged to the end.
export async function passSlider(context, url) {
  const slider = await context.newPage();
  try {
    await slider.goto(url);
    await slider.waitForSelector("body[data-ready='1']");
    const knob = await slider.locator("#slider-knob").boundingBox();
    const track = await slider.locator("#slider").boundingBox();
    await slider.mouse.move(knob.x + knob.width / 2, knob.y + knob.height / 2);
    await slider.mouse.down();
    for (let step = 1; step <= 10; step += 1) {
      await slider.mouse.move(knob.x + knob.width / 2 + (track.width * step) / 10, knob.y + knob.height / 2);
    }
    await slider.mouse.up();
    await slider.waitForSelector("body[data-outcome='complete']");
  } finally {
    await slider.close();
  }
}

// The customer task list as { task: badge }.
export const taskBadges = (page) => page.$$eval("[data-task]", (tasks) => Object.fromEntries(
  tasks.map((task) => [task.dataset.task, task.querySelector(".task__badge")?.textContent.trim()])));

export async function waitForTaskBadge(page, task, badge, timeout = 15000) {
  await page.waitForFunction(([name, want]) => document.querySelector(`[data-task="${name}"] .task__badge`)?.textContent.trim() === want,
    [task, badge], { timeout }).catch(async () => assert.fail(`task ${task}: expected ${badge}, found ${JSON.stringify(await taskBadges(page))}`));
}

// Waits until the buyer's conversation (as the buyer sees it) holds a shop
// message after the one that says `asked`; returns that reply's text.
export async function replyTo(stack, buyerId, asked, timeout = 15000) {
  return eventually(async () => {
    const messages = await stack.buyerView(buyerId);
    const index = messages.findIndex((message) => message.role === "buyer" && message.content === asked);
    const reply = index >= 0 ? messages.slice(index + 1).find((message) => message.role === "seller") : null;
    return reply ? reply.content : null;
  }, { timeout, what: `a reply to ${buyerId}'s ${asked}` });
}
