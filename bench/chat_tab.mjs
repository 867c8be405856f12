// ./dev bench chat_tab: the workbench's chat tab in Chromium with 2 000
// conversations stored (and 100 000 messages): the first draw of the list,
// then 20 live events per second (10 buyer messages a second at the demo
// marketplace, each answered by the bot: a user_msg and an ai_msg event),
// and how long each buyer message takes to show in the list.
import { spawnSync } from "node:child_process";
import { mkdtemp } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";

import { launchBrowser, login, repoRoot } from "../web/tests/support/browser.mjs";

const CONVERSATIONS = Number(process.env.KORVEL_BENCH_CONVERSATIONS || 2000);
const MESSAGES = Number(process.env.KORVEL_BENCH_MESSAGES || 100000);
const SECONDS = Number(process.env.KORVEL_BENCH_EVENT_SECONDS || 15);
const BUYER_MESSAGES_PER_SECOND = 10;
const python = process.env.KORVEL_VENV_PYTHON || path.join(repoRoot, ".venv/bin/python");

const percentile = (values, fraction) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.round(fraction * (sorted.length - 1))))];
};

const root = await mkdtemp(path.join(tmpdir(), "korvel-bench-chat-"));
const seeded = spawnSync(python, [path.join(repoRoot, "bench/seed_conversations.py"), path.join(root, "user-data"),
  String(CONVERSATIONS), String(MESSAGES)], { stdio: "inherit" });
if (seeded.status !== 0) throw new Error("seeding failed");

const { startConversationStack } = await import("../web/tests/support/conversation_stack.mjs");
const stack = await startConversationStack({ root });
const browser = await launchBrowser();
try {
  const firstDraws = [];
  for (let run = 0; run < 5; run += 1) {
    const context = await browser.newContext({ baseURL: stack.url, locale: "zh-CN", viewport: { width: 1280, height: 800 } });
    await login(context, stack);
    const page = await context.newPage();
    await page.addInitScript(() => {
      window.__firstDraw = null;
      new MutationObserver(() => {
        if (window.__firstDraw === null && document.querySelector("#chat-list .chat-list__item")) window.__firstDraw = performance.now();
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto("/?tab=chat");
    await page.waitForFunction(() => window.__firstDraw !== null, null, { timeout: 30000 });
    const timing = await page.evaluate(() => {
      const nav = performance.getEntriesByType("navigation")[0];
      return { firstDraw: window.__firstDraw, domContentLoaded: nav.domContentLoadedEventEnd };
    });
    firstDraws.push(timing);
    await context.close();
  }
  console.log(`chat tab, ${CONVERSATIONS} conversations and ${MESSAGES} messages stored (the list shows the newest 50):`);
  const draws = firstDraws.map((t) => t.firstDraw);
  console.log(`  first draw of the list after navigation start: median ${percentile(draws, 0.5).toFixed(0)} ms`
    + ` (min ${Math.min(...draws).toFixed(0)}, max ${Math.max(...draws).toFixed(0)}; DOMContentLoaded median`
    + ` ${percentile(firstDraws.map((t) => t.domContentLoaded), 0.5).toFixed(0)} ms)  goal ≤ 300 ms`);
  const afterLoad = firstDraws.map((t) => t.firstDraw - t.domContentLoaded);
  console.log(`  of which after DOMContentLoaded (list request, answer, draw): median ${percentile(afterLoad, 0.5).toFixed(0)} ms`);

  // live events
  const context = await browser.newContext({ baseURL: stack.url, locale: "zh-CN", viewport: { width: 1280, height: 800 } });
  await login(context, stack);
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__seen = {};
    new MutationObserver(() => {
      for (const node of document.querySelectorAll("#chat-list .chat-list__preview")) {
        const match = /BENCH-(\d+)/.exec(node.textContent);
        if (match && !(match[1] in window.__seen)) window.__seen[match[1]] = Date.now();
      }
    }).observe(document, { childList: true, subtree: true, characterData: true });
  });
  await page.goto("/?tab=chat");
  await page.waitForFunction(() => document.getElementById("chat-live-status")?.textContent === "实时连接正常", null, { timeout: 30000 });
  const sent = {};
  const total = SECONDS * BUYER_MESSAGES_PER_SECOND;
  const started = Date.now();
  const posts = [];
  for (let index = 0; index < total; index += 1) {
    const due = started + (index * 1000) / BUYER_MESSAGES_PER_SECOND;
    const wait = due - Date.now();
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    sent[index] = Date.now();
    posts.push(stack.buyerSays(`bench-live-${index % 60}`, `BENCH-${index} 还在吗`));
  }
  await Promise.all(posts);
  await page.waitForFunction((count) => Object.keys(window.__seen).length >= count, total, { timeout: 60000 }).catch(() => {});
  await page.waitForTimeout(1500);
  const seen = await page.evaluate(() => window.__seen);
  const lags = Object.entries(seen).map(([index, at]) => at - sent[index]);
  const events = await page.evaluate(() => document.querySelectorAll("#chat-list .chat-list__item").length);
  const late = lags.filter((lag, index) => index >= lags.length / 2);
  console.log(`  live: ${total} buyer messages in ${SECONDS} s (${BUYER_MESSAGES_PER_SECOND}/s, with the replies 20 events/s);`
    + ` shown in the list: ${lags.length}`);
  console.log(`  buyer message at the marketplace → shown in the list: p50 ${percentile(lags, 0.5)} ms, p99 ${percentile(lags, 0.99)} ms,`
    + ` second half p50 ${percentile(late, 0.5)} ms (a growing lag would mean the page falls behind); list entries at the end: ${events}`);
  await context.close();
} finally {
  await browser.close();
  await stack.stop();
}
