// ./dev bench chat_tab: the workbench's chat tab in Chromium with 2 000
// conversations stored (and 100 000 messages): the first draw of the list
// and of every other tab, side by side with an earlier commit of the product
// (KORVEL_BENCH_BASELINE, a git revision, checked out beside with `git
// worktree`; "" skips it), then 20 live events per second (10 buyer messages
// a second at the demo marketplace, each answered by the bot: a user_msg and
// an ai_msg event), and how long each buyer message takes to show in the list.
import { spawnSync } from "node:child_process";
import { cp, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";

import { launchBrowser, login, repoRoot } from "../web/tests/support/browser.mjs";

const CONVERSATIONS = Number(process.env.KORVEL_BENCH_CONVERSATIONS || 2000);
const MESSAGES = Number(process.env.KORVEL_BENCH_MESSAGES || 100000);
const SECONDS = Number(process.env.KORVEL_BENCH_EVENT_SECONDS || 15);
const RUNS = Number(process.env.KORVEL_BENCH_RUNS || 5);
// The last commit that served the workbench as unbundled modules without
// versions or preloads, every tab's code at start, and polled on timers.
const BASELINE = process.env.KORVEL_BENCH_BASELINE ?? "a1329dd";
const BUYER_MESSAGES_PER_SECOND = 10;
const TABS = ["dashboard", "kb", "items", "settings", "rules", "prompts", "ai-tune", "alerts"];
const python = process.env.KORVEL_VENV_PYTHON || path.join(repoRoot, ".venv/bin/python");

const percentile = (values, fraction) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.round(fraction * (sorted.length - 1))))];
};
const median = (values) => percentile(values, 0.5);

const root = await mkdtemp(path.join(tmpdir(), "korvel-bench-chat-"));
const seeded = spawnSync(python, [path.join(repoRoot, "bench/seed_conversations.py"), path.join(root, "now", "user-data"),
  String(CONVERSATIONS), String(MESSAGES)], { stdio: "inherit" });
if (seeded.status !== 0) throw new Error("seeding failed");

let baselineRepo = null;
if (BASELINE) {
  baselineRepo = path.join(root, "baseline");
  const added = spawnSync("git", ["-C", repoRoot, "worktree", "add", "--detach", baselineRepo, BASELINE], { stdio: "inherit" });
  if (added.status !== 0) throw new Error(`cannot check out ${BASELINE}`);
  await cp(path.join(root, "now", "user-data"), path.join(root, "baseline-root", "user-data"), { recursive: true });
}

// One load of /?tab=NAME in a fresh context (nothing cached), or a reload in
// the same context (the cache as a second load finds it): the time after
// navigation start when the tab's content was drawn. The chat tab is drawn
// when the first list entry exists; another tab when the last change inside
// its panel happened, once nothing changed there for a second.
async function firstDraw(browser, stack, tab, { reload = false } = {}) {
  const context = await browser.newContext({ baseURL: stack.url, locale: "zh-CN", viewport: { width: 1280, height: 800 }, serviceWorkers: "block" });
  await login(context, stack);
  const page = await context.newPage();
  await page.addInitScript((name) => {
    sessionStorage.setItem("kv_skip_wizard", "true");
    window.__drawn = null;
    window.__lastChange = null;
    new MutationObserver(() => {
      const panel = document.getElementById(`panel-${name}`);
      if (name === "chat") {
        if (window.__drawn === null && document.querySelector("#chat-list .chat-list__item")) window.__drawn = performance.now();
      } else if (panel && !panel.hidden && document.body.classList.contains("is-ready")) {
        window.__lastChange = performance.now();
      }
    }).observe(document, { childList: true, subtree: true, characterData: true, attributes: true });
  }, tab);
  try {
    await page.goto(`/?tab=${tab}`);
    if (reload) {
      await page.waitForFunction(() => document.body.classList.contains("is-ready"));
      await page.waitForTimeout(300);
      await page.reload();
    }
    if (tab === "chat") {
      await page.waitForFunction(() => window.__drawn !== null, null, { timeout: 30000 });
    } else {
      await page.waitForFunction(() => window.__lastChange !== null && performance.now() - window.__lastChange > 1000, null, { timeout: 30000, polling: 100 });
    }
    return await page.evaluate(() => {
      const nav = performance.getEntriesByType("navigation")[0];
      return { drawn: window.__drawn ?? window.__lastChange, domContentLoaded: nav.domContentLoadedEventEnd };
    });
  } finally {
    await context.close();
  }
}

const { startConversationStack } = await import("../web/tests/support/conversation_stack.mjs");
const settings = { PANEL_UI_MODE: "standard" };
const stacks = [["now", await startConversationStack({ root: path.join(root, "now"), settings })]];
if (baselineRepo) stacks.push([`${BASELINE}`, await startConversationStack({ root: path.join(root, "baseline-root"), settings, repo: baselineRepo })]);
const stack = stacks[0][1];
const browser = await launchBrowser();
try {
  const figures = new Map();
  const record = (key, value) => figures.set(key, [...(figures.get(key) || []), value]);
  const cases = [["chat", false], ["chat", true], ...TABS.map((tab) => [tab, false])];
  for (let run = 0; run < RUNS; run += 1) {
    for (const [tab, reload] of cases) {
      // the two versions one after the other, so both see the same machine
      for (const [name, each] of stacks) record(`${name}|${tab}|${reload}`, await firstDraw(browser, each, tab, { reload }));
    }
  }
  console.log(`workbench in Chromium, ${CONVERSATIONS} conversations and ${MESSAGES} messages stored (the list shows the newest 50),`
    + ` median of ${RUNS} loads, ms after navigation start:`);
  const names = stacks.map(([name]) => name);
  console.log(`  ${"".padEnd(34)}${names.map((name) => name.padStart(22)).join("")}`);
  for (const [tab, reload] of cases) {
    const label = tab === "chat" ? `chat list first draw${reload ? " (reload)" : ""}` : `${tab} tab drawn`;
    const cells = names.map((name) => {
      const rows = figures.get(`${name}|${tab}|${reload}`);
      return `${median(rows.map((t) => t.drawn)).toFixed(0)} (DCL ${median(rows.map((t) => t.domContentLoaded)).toFixed(0)})`.padStart(22);
    });
    console.log(`  ${label.padEnd(34)}${cells.join("")}${tab === "chat" && !reload ? "   goal ≤ 300 ms" : ""}`);
  }
  // the same first draw in WebKitGTK, the desktop window's engine, when a display can be had
  const webkit = spawnSync("xvfb-run", ["-a", python, path.join(repoRoot, "bench/webkit_first_draw.py"), String(RUNS),
    ...stacks.flatMap(([, each]) => [each.url, each.admin.email, each.admin.password])], { encoding: "utf8" });
  if (webkit.status === 0) {
    const drawn = JSON.parse(webkit.stdout.trim().split("\n").at(-1));
    const cells = stacks.map(([, each]) => `${median(drawn[each.url]).toFixed(0)}`.padStart(22));
    console.log(`  ${"chat list first draw, WebKitGTK".padEnd(34)}${cells.join("")}   goal ≤ 300 ms`);
  } else {
    console.log(`  WebKitGTK: not measured (${(webkit.stderr || String(webkit.error)).trim().split("\n").at(-1)})`);
  }
  const chatNow = figures.get("now|chat|false");
  console.log(`  chat list, this version: min ${Math.min(...chatNow.map((t) => t.drawn)).toFixed(0)}, max ${Math.max(...chatNow.map((t) => t.drawn)).toFixed(0)};`
    + ` after DOMContentLoaded (list request, answer, draw) median ${median(chatNow.map((t) => t.drawn - t.domContentLoaded)).toFixed(0)} ms`);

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
  for (const [, each] of stacks.reverse()) await each.stop();
  if (baselineRepo) spawnSync("git", ["-C", repoRoot, "worktree", "remove", "--force", baselineRepo], { stdio: "inherit" });
  await rm(root, { recursive: true, force: true });
}
